// The shared core library that both extension modules load is made of the
// glimra_core archive as a whole; CMake wants one source of its own for it.
