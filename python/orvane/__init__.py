"""Platform modules of the OrvaneRT engine that the converter relies on."""
