// The engine shared library is assembled from the subsystem archives.
