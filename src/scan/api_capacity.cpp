/*
 * Parses and fetches the service's capacity reply. read_capacity first maps the body, whether an
 * array or an object, to seven field pointers in kCapacityKeys order, each of which may be
 * nullptr. It then fills a default Capacity from the fields that are present, and last checks the
 * ranges and the two cross-field limits. fetch_capacity sends the GET through the shared client
 * helpers and turns a 404 into the default Capacity.
 */
#include "scan/api_capacity.hpp"

#include <array>
#include <utility>

namespace qob::scan {

namespace {

constexpr std::array<std::string_view, 7> kCapacityKeys = {
    "concurrency",      "reconciliationRequired", "availableSlots", "startsPerMinute",
    "startsRemaining",  "retryAfterSeconds",      "balance"};

// The field values in key order; nullptr where the body leaves one out.
Result<std::array<const json::Value*, 7>> capacity_fields(const json::Document& doc) {
  std::array<const json::Value*, 7> fields{};
  const json::Value& root = doc.root();
  if (root.is_array()) {
    // Shorter arrays leave the trailing fields at their defaults.
    if (root.size() > fields.size()) return fail("invalid length, expected at most 7 elements");
    for (std::size_t i = 0; i < root.size(); ++i) fields[i] = &root[i];
    return fields;
  }
  if (!root.is_object()) return fail(json::invalid_type(root, "struct Capacity"));
  // Unlike the scan records, unknown keys are skipped here.
  auto record = json::Record::open(doc, root, "Capacity", kCapacityKeys, json::UnknownKeys::skip);
  if (!record) return record.failure();
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = record->field(i);
  return fields;
}

// A missing field leaves the default in place. A present one, even null, must read as an unsigned
// 64-bit count.
Result<void> read_count(const json::Value* value, std::uint64_t& into) {
  if (value == nullptr) return {};
  auto read = json::read_u64(*value);
  if (!read) return read.failure();
  into = *read;
  return {};
}

}  // namespace

Result<Capacity> read_capacity(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.failure();
  auto fields = capacity_fields(*doc);
  if (!fields) return fields.failure();
  const auto& f = *fields;

  Capacity capacity;
  // Index 1 holds a bool and index 6 the balance, so both are read after this loop.
  for (auto [index, into] : {std::pair{0, &capacity.concurrency}, std::pair{2, &capacity.available_slots},
                             std::pair{3, &capacity.starts_per_minute}, std::pair{4, &capacity.starts_remaining},
                             std::pair{5, &capacity.retry_after_seconds}}) {
    if (auto read = read_count(f[index], *into); !read) return read.failure();
  }
  if (f[1] != nullptr) {
    auto read = json::read_bool(*f[1]);
    if (!read) return read.failure();
    capacity.reconciliation_required = *read;
  }
  // Only the balance treats null as absent, which leaves it as none.
  if (f[6] != nullptr && !f[6]->is_null()) {
    auto read = read_credit_balance_value(*doc, *f[6]);
    if (!read) return read.failure();
    capacity.balance = *read;
  }

  // The checks run on the merged values, defaults included. A body giving only concurrency 4 keeps
  // available_slots at 1 and passes, while availableSlots 5 with concurrency 4 fails.
  if (capacity.concurrency < 1 || capacity.concurrency > 16) return fail("concurrency must be from 1 to 16");
  if (capacity.available_slots > capacity.concurrency) return fail("availableSlots exceeds concurrency");
  if (capacity.starts_per_minute < 1) return fail("startsPerMinute must be at least 1");
  if (capacity.starts_remaining > capacity.starts_per_minute) return fail("startsRemaining exceeds startsPerMinute");
  if (capacity.retry_after_seconds > 600) return fail("retryAfterSeconds must be at most 600");
  return capacity;
}

ApiResult<Capacity> fetch_capacity(const ApiConnection& connection, std::string_view credential) {
  auto endpoint = resolve_endpoint(connection, "v1/capacity");
  if (!endpoint) return endpoint.error();
  ApiCall call;
  call.credential = credential;
  call.own_timeout = true;
  http::Outcome outcome = send_api_request(connection, *endpoint, call);
  // A service without the endpoint gets the most careful pace; whatever came with
  // the 404 is not looked at.
  if (const auto* response = std::get_if<http::Response>(&outcome); response && response->status == 404) {
    return Capacity{};
  }
  // Every other outcome goes through the common reader, with read_capacity as the body parser.
  return read_api_response<Capacity>(std::move(outcome), read_capacity);
}

}  // namespace qob::scan
