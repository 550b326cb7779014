# cmake -DIN=file -DOUT=file.cpp -DNAME=kName -P embed.cmake
# Writes the file's bytes as qy::ui::kName, a span over a constant array.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 32 bytes a line, then each byte as 0x.. followed by a comma.
string(REPEAT "[0-9a-f]" 64 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.new" "// Generated from ${IN} by embed.cmake.
#include \"app/assets.h\"

namespace qy::ui {
namespace {
alignas(16) const unsigned char bytes[${size}] = {
${bytes}};
}  // namespace
const std::span<const unsigned char> ${NAME}{bytes, ${size}};
}  // namespace qy::ui
")
file(RENAME "${OUT}.new" "${OUT}")
