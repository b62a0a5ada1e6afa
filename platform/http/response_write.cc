#include "platform/http/response_write.h"

namespace platform {

void AppendHead(const HttpResponse& res, std::string* out) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10 % 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + code / 100 % 10);
  line[10] = static_cast<char>('0' + code / 10 % 10);
  line[11] = static_cast<char>('0' + code % 10);
  out->append(line, sizeof line - 1);
  // reason() is the phrase set, else the code's standard one.
  out->append(res.reason()).append("\r\n");
  for (const auto& field : res) {
    out->append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out->append("\r\n");
}

ResponsePieces Unwritten(const ResponsePieces& pieces, std::size_t written) {
  const std::size_t head = pieces[0].size();
  // A buffer advanced past its end is empty.
  return {pieces[0] + written, pieces[1] + (written > head ? written - head : 0)};
}

}  // namespace platform
