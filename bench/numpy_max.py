"""The same job with numpy: the bytewise maximum of 1.bmp to 5.bmp into
min.bmp, in the current folder."""
import numpy

frames = [numpy.fromfile(f"{n}.bmp", dtype=numpy.uint8) for n in range(1, 6)]
numpy.maximum.reduce(frames).tofile("min.bmp")
