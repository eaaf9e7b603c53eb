// The owner of a shared precompiled header (see CMakeLists.txt): the header is built with this
// target's flags, and the targets that reuse it take the built header instead of parsing the
// outside headers again in every file. It holds no code of its own.
