/*
 * Decodes the helper's JSON envelope and writes page-facing records back out.
 * parse_helper_envelope parses the text and opens the envelope with a fixed key table. It then
 * reads the version, the operation and the result, whose "kind" picks a variant reader for the
 * search or detail form, followed by any diagnostics. Every reader opens a Record over a key array
 * and addresses fields by their position in that array, and the first failure is returned
 * unchanged up the chain. The writers build ordered objects in insertion order for outcomes and
 * diagnostics. A second diagnostics writer builds a generic value whose keys come out sorted.
 */
#include "collection/browser_protocol.hpp"

#include <array>

namespace qob::collection {

namespace {

using json::Document;
using json::Record;
using json::UnknownKeys;
using json::Value;

// Readers refer to fields by index into these arrays, so reordering a table shifts every index
// used with it. In kDiagnosticsKeys, for example, 3 is "requestedUrl" and 8 is "stage".
constexpr std::array<std::string_view, 4> kEnvelopeKeys{"protocolVersion", "operation", "result", "diagnostics"};
constexpr std::array<std::string_view, 13> kDiagnosticsKeys{
    "engine", "helperPath", "configuredUserAgent", "requestedUrl",   "finalUrl",    "status",      "retryAfter",
    "title",  "stage",      "matchedSignal",       "requestHeaders", "bodyExcerpt", "errorMessage"};
constexpr std::array<std::string_view, 6> kCardKeys{"title",   "url",      "externalId",
                                                    "company", "location", "shortDescription"};
constexpr std::array<std::string_view, 10> kJobKeys{"title",      "canonicalUrl",    "description",    "externalId",
                                                    "company",    "location",        "employmentType", "salary",
                                                    "postedDate", "shortDescription"};
constexpr std::array<std::string_view, 1> kKindKey{"kind"};

// Missing and null both mean absent.
Result<std::optional<std::string>> optional_text(const Value* value) {
  // A null value is treated like a missing key and gives an empty optional as success. A present
  // value that is not a string fails instead.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = json::read_string(*value);
  if (!text) return text.failure();
  return std::optional<std::string>{std::move(*text)};
}

Result<std::string> required_text(const Record& record, std::size_t index) {
  // A missing key fails here. A present key, null included, is handed to read_string and follows
  // its type rules.
  auto value = record.required(index);
  if (!value) return value.failure();
  return json::read_string(**value);
}

// Reads the optional text fields listed in `targets` (index, destination); stops at
// the first failure.
Result<void> read_optional_fields(const Record& record,
                                  std::initializer_list<std::pair<std::size_t, std::optional<std::string>*>> targets) {
  // Fields are read in the order listed, so that order decides which bad field is reported when
  // several are wrong.
  for (const auto& [index, target] : targets) {
    auto text = optional_text(record.field(index));
    if (!text) return text.failure();
    *target = std::move(*text);
  }
  return {};
}

Result<BrowserDiagnostics> read_diagnostics(const Document& doc, const Value& value) {
  auto record = Record::open(doc, value, "BrowserDiagnostics", kDiagnosticsKeys, UnknownKeys::skip);
  if (!record) return record.failure();
  BrowserDiagnostics out;
  // Only requestedUrl (3) and stage (8) are required, and they are read before the optional
  // fields, so their failures are reported first.
  auto requested = required_text(*record, 3);
  if (!requested) return requested.failure();
  out.requested_url = std::move(*requested);
  auto stage = required_text(*record, 8);
  if (!stage) return stage.failure();
  out.stage = std::move(*stage);
  auto texts = read_optional_fields(*record, {{0, &out.engine},
                                              {1, &out.helper_path},
                                              {2, &out.configured_user_agent},
                                              {4, &out.final_url},
                                              {6, &out.retry_after},
                                              {7, &out.title},
                                              {9, &out.matched_signal},
                                              {11, &out.body_excerpt},
                                              {12, &out.error_message}});
  if (!texts) return texts.failure();
  // Missing or null leaves status empty. Any other value must pass read_u16, or the whole
  // diagnostics record fails.
  if (const Value* status = record->field(5); status && !status->is_null()) {
    auto number = json::read_u16(*status);
    if (!number) return number.failure();
    out.status = *number;
  }
  // A missing key leaves the map empty. A present null is not an object and fails here, unlike the
  // text fields, where null means absent.
  if (const Value* headers = record->field(10)) {
    if (!headers->is_object()) return fail(json::invalid_type(*headers, "a map"));
    for (const auto& [name, header] : headers->items()) {
      auto text = json::read_string(header);
      if (!text) return text.failure();
      // Each header value must be a string. The map orders headers by name bytes, and if a name
      // came twice the later value would overwrite the earlier.
      out.request_headers[name] = std::move(*text);
    }
  }
  return out;
}

Result<HelperCard> read_card(const Document& doc, const Value& value) {
  // A card needs title (0) and url (1); the other four fields may be missing or null.
  auto record = Record::open(doc, value, "HelperCard", kCardKeys, UnknownKeys::skip);
  if (!record) return record.failure();
  HelperCard out;
  auto title = required_text(*record, 0);
  if (!title) return title.failure();
  out.title = std::move(*title);
  auto url = required_text(*record, 1);
  if (!url) return url.failure();
  out.url = std::move(*url);
  auto rest = read_optional_fields(
      *record, {{2, &out.external_id}, {3, &out.company}, {4, &out.location}, {5, &out.short_description}});
  if (!rest) return rest.failure();
  return out;
}

Result<HelperJob> read_job(const Document& doc, const Value& value) {
  auto record = Record::open(doc, value, "HelperJob", kJobKeys, UnknownKeys::skip);
  if (!record) return record.failure();
  HelperJob out;
  // Description (2) is the only required field of a job, so a job without a title or canonical URL
  // still decodes.
  auto description = required_text(*record, 2);
  if (!description) return description.failure();
  out.description = std::move(*description);
  auto rest = read_optional_fields(*record, {{0, &out.title},
                                             {1, &out.canonical_url},
                                             {3, &out.external_id},
                                             {4, &out.company},
                                             {5, &out.location},
                                             {6, &out.employment_type},
                                             {7, &out.salary},
                                             {8, &out.posted_date},
                                             {9, &out.short_description}});
  if (!rest) return rest.failure();
  return out;
}

// The one field of a variant that has one, read after "kind" has chosen the variant.
Result<const Value*> variant_field(const Document& doc, const Value& result, std::string_view variant,
                                   std::string_view field) {
  // "kind" is listed as a known key alongside the variant's field, so a repeated "kind" still
  // fails and other keys are skipped.
  const std::array<std::string_view, 2> keys{"kind", field};
  auto record = Record::open(doc, result, variant, keys, UnknownKeys::skip);
  if (!record) return record.failure();
  return record->required(1);
}

// The "kind" of a result object; the whole object is in hand, so "kind" may stand
// anywhere in it.
Result<std::string> result_kind(const Document& doc, const Value& result) {
  // A non-object is rejected before any record is opened, with an error naming the tagged enum.
  if (!result.is_object()) return fail(json::invalid_type(result, "internally tagged enum HelperResult"));
  auto record = Record::open(doc, result, "HelperResult", kKindKey, UnknownKeys::skip);
  if (!record) return record.failure();
  auto kind = record->required(0);
  // The record's own failure is replaced with a fixed "missing field" message.
  if (!kind) return fail("missing field `kind`");
  return json::read_string(**kind);
}

Result<helper_result::Error> read_error(const Document& doc, const Value& result) {
  auto code = variant_field(doc, result, "Error", "code");
  if (!code) return code.failure();
  auto text = json::read_string(**code);
  if (!text) return text.failure();
  return helper_result::Error{std::move(*text)};
}

std::string unknown_kind(const std::string& kind, std::span<const std::string_view> names) {
  // For example, kind "foo" in a detail result gives "unknown variant `foo`, expected " followed
  // by the four detail names as list_names formats them.
  return "unknown variant `" + kind + "`, expected " + json::list_names(names);
}

// The form argument carries no data; it only chooses this overload for search envelopes.
Result<SearchHelperResult> read_result(const Document& doc, const Value& result, SearchForm) {
  static constexpr std::array<std::string_view, 6> kNames{
      "searchCards", "emptyResults", "selectorMismatch", "accessChallenge", "authenticationRequired", "error"};
  auto kind = result_kind(doc, result);
  if (!kind) return kind.failure();
  if (*kind == "searchCards") {
    auto cards = variant_field(doc, result, "SearchCards", "cards");
    if (!cards) return cards.failure();
    // The cards value must be an array. Cards are read in order and the first bad card fails the
    // whole result. An empty array still gives SearchCards with no cards, which is distinct from
    // emptyResults.
    if (!(*cards)->is_array()) return fail(json::invalid_type(**cards, "a sequence"));
    helper_result::SearchCards out;
    for (const Value& item : **cards) {
      auto card = read_card(doc, item);
      if (!card) return card.failure();
      out.cards.push_back(std::move(*card));
    }
    return SearchHelperResult{std::move(out)};
  }
  // Variants without fields are decided by "kind" alone, and any other keys in the result are
  // skipped.
  if (*kind == "emptyResults") return SearchHelperResult{helper_result::EmptyResults{}};
  if (*kind == "selectorMismatch") return SearchHelperResult{helper_result::SelectorMismatch{}};
  if (*kind == "accessChallenge") return SearchHelperResult{helper_result::AccessChallenge{}};
  if (*kind == "authenticationRequired") return SearchHelperResult{helper_result::AuthenticationRequired{}};
  if (*kind == "error") {
    auto error = read_error(doc, result);
    if (!error) return error.failure();
    return SearchHelperResult{std::move(*error)};
  }
  return fail(unknown_kind(*kind, kNames));
}

Result<DetailHelperResult> read_result(const Document& doc, const Value& result, DetailForm) {
  // The detail form accepts fewer kinds, so for example "searchCards" or "emptyResults" here fails
  // as an unknown variant.
  static constexpr std::array<std::string_view, 4> kNames{"jobDetail", "accessChallenge", "authenticationRequired",
                                                          "error"};
  auto kind = result_kind(doc, result);
  if (!kind) return kind.failure();
  if (*kind == "jobDetail") {
    auto job_value = variant_field(doc, result, "JobDetail", "job");
    if (!job_value) return job_value.failure();
    auto job = read_job(doc, **job_value);
    if (!job) return job.failure();
    return DetailHelperResult{helper_result::JobDetail{std::move(*job)}};
  }
  if (*kind == "accessChallenge") return DetailHelperResult{helper_result::AccessChallenge{}};
  if (*kind == "authenticationRequired") return DetailHelperResult{helper_result::AuthenticationRequired{}};
  if (*kind == "error") {
    auto error = read_error(doc, result);
    if (!error) return error.failure();
    return DetailHelperResult{std::move(*error)};
  }
  return fail(unknown_kind(*kind, kNames));
}

template <typename Form, typename Envelope>
Result<Envelope> read_envelope(std::string_view output, Form form) {
  // Steps run in a fixed order of parse, envelope keys, version, operation, result and
  // diagnostics. A bad version therefore hides any fault in the result.
  auto doc = json::parse(output);
  if (!doc) return doc.failure();
  auto record = Record::open(*doc, doc->root(), "HelperEnvelope", kEnvelopeKeys, UnknownKeys::skip);
  if (!record) return record.failure();
  Envelope out;

  auto version = record->required(0);
  if (!version) return version.failure();
  // The version only has to be an unsigned 32-bit number here; its value is not compared with
  // anything.
  auto number = json::read_u32(**version);
  if (!number) return number.failure();
  out.protocol_version = *number;

  auto operation = required_text(*record, 1);
  if (!operation) return operation.failure();
  out.operation = std::move(*operation);

  auto result_value = record->required(2);
  if (!result_value) return result_value.failure();
  auto result = read_result(*doc, **result_value, form);
  if (!result) return result.failure();
  out.result = std::move(*result);

  // Missing or null diagnostics leave the optional empty. Present ones must decode fully, or the
  // whole envelope fails.
  if (const Value* diagnostics = record->field(3); diagnostics && !diagnostics->is_null()) {
    auto read = read_diagnostics(*doc, *diagnostics);
    if (!read) return read.failure();
    out.diagnostics = std::move(*read);
  }
  return out;
}

json::Ordered kind_only(std::string_view kind) {
  // "kind" is inserted first, so in the ordered output it precedes any keys the caller adds
  // afterwards.
  json::Ordered out = json::Ordered::object();
  out["kind"] = kind;
  return out;
}

}  // namespace

Result<SearchEnvelope> parse_helper_envelope(std::string_view output, SearchForm form) {
  return read_envelope<SearchForm, SearchEnvelope>(output, form);
}

Result<DetailEnvelope> parse_helper_envelope(std::string_view output, DetailForm form) {
  return read_envelope<DetailForm, DetailEnvelope>(output, form);
}

std::string_view to_text(IncompleteReason reason) {
  switch (reason) {
    case IncompleteReason::missing_title:
      return "missingTitle";
    case IncompleteReason::missing_canonical_url:
      return "missingCanonicalUrl";
    case IncompleteReason::missing_description:
      return "missingDescription";
    case IncompleteReason::description_too_large:
      return "descriptionTooLarge";
  }
  // A value outside the four enumerators falls through the switch and is written as
  // "missingDescription".
  return "missingDescription";
}

json::Ordered to_json(const SearchCard& card) {
  json::Ordered out = json::Ordered::object();
  // Keys come out in insertion order as source, externalId, url, title, company, location,
  // shortDescription, with absent optionals as null.
  out["source"] = "seek";
  out["externalId"] = json::or_null(card.external_id);
  out["url"] = card.url;
  out["title"] = card.title;
  out["company"] = json::or_null(card.company);
  out["location"] = json::or_null(card.location);
  out["shortDescription"] = json::or_null(card.short_description);
  return out;
}

json::Ordered to_json(const SearchOutcome& outcome) {
  struct Writer {
    json::Ordered operator()(const search_outcome::SearchCards& cards) const {
      json::Ordered out = kind_only("searchCards");
      json::Ordered list = json::Ordered::array();
      // Cards keep their vector order, and an empty vector writes "cards" as an empty array.
      for (const auto& card : cards.cards) list.push_back(to_json(card));
      out["cards"] = std::move(list);
      return out;
    }
    json::Ordered operator()(const search_outcome::EmptyResults&) const { return kind_only("emptyResults"); }
    json::Ordered operator()(const search_outcome::SelectorMismatch&) const { return kind_only("selectorMismatch"); }
    json::Ordered operator()(const search_outcome::AccessChallenge&) const { return kind_only("accessChallenge"); }
    json::Ordered operator()(const search_outcome::AuthenticationRequired&) const {
      return kind_only("authenticationRequired");
    }
  };
  return std::visit(Writer{}, outcome);
}

json::Ordered to_json(const DetailOutcome& outcome) {
  struct Writer {
    json::Ordered operator()(const detail_outcome::Complete& complete) const {
      json::Ordered out = kind_only("complete");
      // The job's shape comes entirely from store::to_json.
      out["job"] = store::to_json(complete.job);
      return out;
    }
    json::Ordered operator()(const detail_outcome::Incomplete& incomplete) const {
      json::Ordered out = kind_only("incomplete");
      out["reason"] = to_text(incomplete.reason);
      return out;
    }
    json::Ordered operator()(const detail_outcome::AccessChallenge&) const { return kind_only("accessChallenge"); }
    json::Ordered operator()(const detail_outcome::AuthenticationRequired&) const {
      return kind_only("authenticationRequired");
    }
  };
  return std::visit(Writer{}, outcome);
}

json::Ordered serialize_browser_diagnostics(const BrowserDiagnostics& d) {
  // Insertion here follows the struct's declaration order, which is the key order the page
  // receives. Only requestedUrl and stage are never null.
  json::Ordered out = json::Ordered::object();
  out["engine"] = json::or_null(d.engine);
  out["helperPath"] = json::or_null(d.helper_path);
  out["configuredUserAgent"] = json::or_null(d.configured_user_agent);
  out["requestedUrl"] = d.requested_url;
  out["finalUrl"] = json::or_null(d.final_url);
  out["status"] = json::or_null(d.status);
  out["retryAfter"] = json::or_null(d.retry_after);
  out["title"] = json::or_null(d.title);
  out["stage"] = d.stage;
  out["matchedSignal"] = json::or_null(d.matched_signal);
  json::Ordered headers = json::Ordered::object();
  // Headers are written even when empty, so the key is always an object.
  for (const auto& [name, value] : d.request_headers) headers[name] = value;  // std::map: ascending bytes
  out["requestHeaders"] = std::move(headers);
  out["bodyExcerpt"] = json::or_null(d.body_excerpt);
  out["errorMessage"] = json::or_null(d.error_message);
  return out;
}

json::Ordered serialize_browser_diagnostics(const std::optional<BrowserDiagnostics>& diagnostics) {
  return diagnostics ? serialize_browser_diagnostics(*diagnostics) : json::Ordered(nullptr);
}

json::Value browser_diagnostics_to_value(const BrowserDiagnostics& d) {
  // Same content as serialize_browser_diagnostics, but a generic Value sorts its keys.
  // attach_diagnostics therefore emits them in byte order, with bodyExcerpt first.
  auto text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); };
  json::Value out = json::Value::object();
  out["engine"] = text(d.engine);
  out["helperPath"] = text(d.helper_path);
  out["configuredUserAgent"] = text(d.configured_user_agent);
  out["requestedUrl"] = d.requested_url;
  out["finalUrl"] = text(d.final_url);
  // Status stays numeric when present, matching the ordered writer.
  out["status"] = d.status ? json::Value(*d.status) : json::Value(nullptr);
  out["retryAfter"] = text(d.retry_after);
  out["title"] = text(d.title);
  out["stage"] = d.stage;
  out["matchedSignal"] = text(d.matched_signal);
  json::Value headers = json::Value::object();
  for (const auto& [name, value] : d.request_headers) headers[name] = value;
  out["requestHeaders"] = std::move(headers);
  out["bodyExcerpt"] = text(d.body_excerpt);
  out["errorMessage"] = text(d.error_message);
  return out;
}

}  // namespace qob::collection
