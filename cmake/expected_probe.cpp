// What the code asks of a compiler and its C++ library: std::expected. The build's probe
// (cmake/toolchain_probes.cmake) and scripts/install-deps compile this one file.
#include <expected>
int main() { return std::expected<int, int>{0}.value(); }
