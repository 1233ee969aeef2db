// Reads one JSON case per line on standard input and prints one JSON result per line,
// so that a script can hold our URL parser against another implementation.
//   {"input": "...", "base": "..."}   parse (base optional)
//   {"formPairs": [["n", "v"], ...]}   application/x-www-form-urlencoded serialisation
//   {"formText": "a=b&c"}              application/x-www-form-urlencoded parsing
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/url.hpp"

namespace {

using qob::json::Ordered;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Ordered pairs_json(const Pairs& pairs) {
  Ordered out = Ordered::array();
  for (const auto& [name, value] : pairs) out.push_back(Ordered::array({name, value}));
  return out;
}

// Every failure, whether from one of the probe's own checks or from the parser, has this shape, so
// a script can compare "ok" first and then the message.
Ordered failure(const std::string& message) {
  Ordered out = Ordered::object();
  out["ok"] = false;
  out["error"] = message;
  return out;
}

// A null base_text means the case had no "base" key. A base that is not a string, or that fails to
// parse, fails the case before the input is tried, and "base: " marks the parser's message as
// coming from the base.
Ordered run_url(const qob::json::Value& input, const qob::json::Value* base_text) {
  if (!input.is_string()) return failure("probe: input must be a string");
  // Because the lambda is called at once, each early return gives the Result that url is built
  // from.
  qob::Result<qob::url::Url> url = [&]() -> qob::Result<qob::url::Url> {
    if (base_text == nullptr) return qob::url::Url::parse(input.get<std::string>());
    if (!base_text->is_string()) return qob::fail("probe: base must be a string");
    qob::Result<qob::url::Url> base = qob::url::Url::parse(base_text->get<std::string>());
    if (!base) return qob::fail("base: " + base.error());
    return qob::url::Url::parse(input.get<std::string>(), *base);
  }();
  if (!url) return failure(url.error());
  Ordered out = Ordered::object();
  out["ok"] = true;
  out["href"] = url->href();
  out["protocol"] = url->protocol();
  out["username"] = url->username();
  out["password"] = url->password();
  out["host"] = url->host();
  out["hostname"] = url->hostname();
  out["port"] = url->port_text();
  out["pathname"] = url->pathname();
  out["search"] = url->search();
  out["hash"] = url->hash();
  out["origin"] = url->origin();
  out["searchParams"] = pairs_json(url->search_params());
  out["loopback"] = url->is_loopback();
  return out;
}

Ordered run_case(const std::string& line) {
  qob::Result<qob::json::Document> doc = qob::json::parse(line);
  if (!doc) return failure("probe: " + doc.error());
  const qob::json::Value& root = doc->root();
  if (!root.is_object()) return failure("probe: a case must be an object");
  // "input" is checked first, so a case that also holds formPairs or formText is run as a parse. A
  // non-string input is reported by run_url rather than passed on to the later checks.
  if (auto it = root.find("input"); it != root.end()) {
    auto base = root.find("base");
    return run_url(*it, base == root.end() ? nullptr : &*base);
  }
  // A formPairs that is not an array skips this branch and ends as "unknown case". One malformed
  // pair fails the whole case, and then nothing is serialized.
  if (auto it = root.find("formPairs"); it != root.end() && it->is_array()) {
    Pairs pairs;
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return failure("probe: formPairs holds [name, value] string pairs");
      }
      pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    Ordered out = Ordered::object();
    out["ok"] = true;
    out["serialized"] = qob::url::form_urlencode(pairs);
    return out;
  }
  // A formText that is not a string also ends as "unknown case".
  if (auto it = root.find("formText"); it != root.end() && it->is_string()) {
    Ordered out = Ordered::object();
    out["ok"] = true;
    out["pairs"] = pairs_json(qob::url::form_urldecode(it->get<std::string>()));
    return out;
  }
  return failure("probe: unknown case");
}

}  // namespace

// Each input line gives exactly one output line, even when it is not valid JSON, so results match
// cases by position. Only a read error makes the exit status 1.
int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << qob::json::dump(run_case(line)) << '\n';
  return std::cin.bad() ? 1 : 0;
}
