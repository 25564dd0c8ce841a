"""Services the conversion driver calls by name (bound there as ``utils``).

The model-type probes and the TensorFlow and MMdnn conversions are added with the
routes that use them.
"""
