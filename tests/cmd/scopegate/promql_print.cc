// promql_print [--scope=PROJECT]: reads one expression per line from standard
// input and writes one line per expression to standard output: "ok\t" and
// the printed expression (scoped to PROJECT when given; "--scope=" scopes to
// all projects), or "error\t" and the parser's message. Used to compare the
// service's reading of a corpus with a real Prometheus.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/scopegate/adjust.h"
#include "querylang/parser.h"
#include "querylang/printer.h"

int main(int argc, char** argv) {
  std::optional<std::string> scope;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--scope=")) {
      scope.emplace(arg.substr(8));
    } else {
      std::cerr << "usage: promql_print [--scope=PROJECT] < expressions\n";
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out.clear();
    if (scope) {
      platform::Result<std::string> r = scopegate::ExpressionAdjuster(*scope).Adjust(line);
      out.append(r ? "ok\t" : "error\t").append(r ? *r : r.error().message());
    } else {
      querylang::ParseResult r = querylang::Parse(line);
      out.append(r ? "ok\t" : "error\t");
      if (r) {
        querylang::AppendExpr(**r, &out);
      } else {
        out.append(r.error().text);
      }
    }
    // The printed form quotes every control character, so it stays on one
    // line; a message might not.
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
    out.push_back('\n');
    std::cout << out;
  }
  return 0;
}
