# Turns a file into a C++ source that holds it as a byte array, for a program that carries
# another build product inside it (the fast path's BPF object).
#   cmake -DIN=FILE -DOUT=FILE.cpp -DNAME=symbol -P embed_object.cmake
# defines `extern const unsigned char NAME[]` and `extern const size_t NAME_size`.
file(READ ${IN} hex HEX)
get_filename_component(shown ${IN} NAME)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
  "// Generated from ${shown} by cmake/embed_object.cmake: do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const size_t ${NAME}_size;\n"
  "alignas(8) const unsigned char ${NAME}[] = {\n${bytes}\n};\n"
  "const size_t ${NAME}_size = ${size};\n")
file(RENAME ${OUT}.tmp ${OUT})
