"""Splits the flat parameter blob of a cuDNN GRU into the arrays of the GRU layer.

The blob holds, in cuDNN's canonical order, the input matrices of the reset, update
and candidate gates ([num_units, in_units] each), their recurrent matrices
([num_units, num_units] each), then the six bias vectors (input biases of the three
gates, recurrent biases of the three gates). The GRU layer takes the two gates
together, with their input and recurrent weights stacked and their biases summed,
and the candidate's three parts apart.
"""

import numpy as np


class GRUWeightsConverter:
    def __init__(self, in_units, num_units):
        self.in_units = int(in_units)
        self.num_units = int(num_units)

    def convert_cudnn_memblob_to_tf(self, blob, num_units, in_units):
        u, n = int(num_units), int(in_units)
        blob = np.asarray(blob).reshape(-1)
        expected = 3 * u * (n + u + 2)
        if u < 1 or n < 0 or blob.size != expected:
            raise ValueError("cuDNN GRU blob of %d values does not fit %d units over %d inputs "
                             "(%d values expected)" % (blob.size, u, n, expected))
        w_end = 3 * u * n
        r_end = w_end + 3 * u * u
        w = blob[:w_end].reshape(3, u, n)
        r = blob[w_end:r_end].reshape(3, u, u)
        b = blob[r_end:].reshape(6, u)
        return {
            "w_ir": np.concatenate([np.concatenate([w[0].T, w[1].T], axis=1),
                                    np.concatenate([r[0].T, r[1].T], axis=1)], axis=0),
            "b_ir": np.concatenate([b[0] + b[3], b[1] + b[4]]),
            "w_h": np.ascontiguousarray(w[2].T),
            "b_wh": b[2].copy(),
            "r_h": np.ascontiguousarray(r[2].T),
            "b_rh": b[5].copy(),
        }
