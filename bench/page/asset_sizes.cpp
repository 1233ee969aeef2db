// Prints the Brotli (stored) and decoded size of every embedded page file and their
// totals, beside the sizes the page was planned with.
//
//   qob_page_asset_sizes
#include <cstdio>
#include <string>
#include <string_view>

#include "shell/desktop/embedded_assets.hpp"

namespace {

struct Planned {
  std::string_view kind;
  std::size_t stored;
  std::size_t decoded;
};

// The planned page: the document, one script and one style sheet.
constexpr Planned kPlanned[] = {
    {"text/html", 188, 408},
    {"text/javascript", 83'391, 290'190},
    {"text/css", 12'808, 92'583},
};

const Planned* planned_for(std::string_view mime) {
  for (const Planned& planned : kPlanned) {
    if (planned.kind == mime) return &planned;
  }
  return nullptr;
}

}  // namespace

int main() {
  std::printf("%-58s %10s %10s %18s\n", "embedded file", "brotli", "decoded", "planned brotli");
  std::size_t stored = 0, decoded = 0, planned_stored = 0, planned_decoded = 0;
  std::size_t text_stored = 0;
  for (const auto& asset : qob::desktop::embedded_assets()) {
    const Planned* planned = planned_for(asset.mime);
    std::string plan = planned ? std::to_string(planned->stored) : "-";
    std::printf("%-58.*s %10zu %10zu %18s\n", static_cast<int>(asset.path.size()), asset.path.data(),
                asset.stored_size, asset.decoded_size, plan.c_str());
    stored += asset.stored_size;
    decoded += asset.decoded_size;
    if (planned) {
      planned_stored += planned->stored;
      planned_decoded += planned->decoded;
      text_stored += asset.stored_size;
    }
  }
  std::printf("%-58s %10zu %10zu %18zu\n", "total", stored, decoded, planned_stored);
  std::printf("%-58s %10zu %10s %18zu\n", "total without fonts", text_stored, "", planned_stored);
  std::printf("planned decoded total: %zu bytes\n", planned_decoded);
  return 0;
}
