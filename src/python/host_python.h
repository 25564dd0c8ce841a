// The Host and console of the core when Python hosts it.
#pragma once

namespace ovm::py {

// Points the console at sys.stdout/sys.stdin and installs the Python host.
void install_python_host();

}  // namespace ovm::py
