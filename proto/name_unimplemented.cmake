# Gives the generated default of every server method the answer "method <Name> not implemented", which the
# platform's clients rely on, instead of the generator's empty message.
# Usage: cmake -DIN=<file.grpc.pb.cc> -DOUT=<file> -P name_unimplemented.cmake
file(READ "${IN}" text)
string(REGEX REPLACE
  "(::Service::([A-Za-z0-9_]+)\\([^{]*\\{[^}]*::grpc::StatusCode::UNIMPLEMENTED, )\"\"\\)"
  "\\1\"method \\2 not implemented\")"
  text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
