"""The synthetic frames the binding's tests scan."""

import numpy as np


def make_frame(width, height, seed):
    """Gradients with bright and dark blocks: enough structure for the cascade to respond."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    frame = np.stack([(x * 255 // width + y * 97 // height + c * 40) % 256 for c in range(3)],
                     axis=-1).astype(np.uint8)
    for _ in range(6):
        bx, by = rng.integers(0, width), rng.integers(0, height)
        bw, bh = rng.integers(2, width // 3), rng.integers(2, height // 3)
        frame[by:by + bh, bx:bx + bw] = rng.choice([5, 250])
    return frame
