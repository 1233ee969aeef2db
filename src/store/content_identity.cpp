/*
 * Computes SHA-256 text identities for candidate evidence and job descriptions, and runs the
 * additive schema steps that bring an existing database up to versions 6, 9 and 10.
 * run_expand_migrations opens one immediate transaction and checks versions 6 and 9 in
 * schema_migrations, running each missing step. It then always runs the scan-identity backfill,
 * the version-10 script and the raise of the Review id sequence, before it commits. Every step
 * returns its error at once, so commit is reached only when all of them succeeded. Both hashes go
 * through the Sha256 helper, and add_content_identity_columns uses compute_content_hash for its
 * backfill.
 */
#include "store/content_identity.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "records/scan_records.hpp"

namespace qob::store {

namespace {

// Opens every candidate hash, so its hashed bytes never equal those of compute_jd_hash for the
// same text, which hashes the text alone.
constexpr std::string_view kCandidateTag = "qob-candidate-v1";

// One SHA-256 computation. OpenSSL fails here only when it cannot allocate.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
  }
  // Writes the length as eight bytes, most significant first: the loop fills index 7 with the low
  // byte and shifts. A length of 258 gives 00 00 00 00 00 00 01 02.
  void update_length(std::size_t length) {
    std::array<char, 8> big_endian{};
    auto value = static_cast<std::uint64_t>(length);
    for (int i = 7; i >= 0; --i) {
      big_endian[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
      value >>= 8;
    }
    update(std::string_view(big_endian.data(), big_endian.size()));
  }
  // The hash text of the digest.
  std::string finish() {
    // For SHA-256 the size comes back as 32, so the text is "v1:" followed by 64 hex digits, 67
    // characters in all, matching the reserve below.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "v1:";
    out.reserve(3 + 2 * size);
    for (unsigned int i = 0; i < size; ++i) {
      // High nibble first, then low: byte 0xa7 becomes "a7".
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0x0f];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Version 10; its line ends and leading comment are kept as the script has always had them.
constexpr std::string_view kScript10 =
    "-- Additive only. Keep legacy Review rows, IDs, table definitions and snapshots.\r\n"
    "CREATE TABLE IF NOT EXISTS review_id_sequence(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "last_id INTEGER NOT NULL);\r\n"
    "INSERT OR IGNORE INTO review_id_sequence VALUES(1,0);\r\n"
    "UPDATE review_id_sequence SET last_id=max(last_id,COALESCE((SELECT max(id) FROM job_reviews),0));\r\n"
    "INSERT OR IGNORE INTO schema_migrations VALUES(10,datetime('now'));\r\n";

// True when the query yields at least one row; the step result is whether a row was produced.
sqlite::SqlResult<bool> version_recorded(sqlite::Connection& connection, std::string_view query) {
  auto statement = connection.prepare(query);
  if (!statement) return statement.error();
  auto row = statement->step();
  if (!row) return row.error();
  return *row;
}

sqlite::SqlStatus add_content_identity_columns(sqlite::Connection& connection) {
  if (auto altered = connection.exec(
          "ALTER TABLE candidate_evidence ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';"
          "ALTER TABLE scan_operations ADD COLUMN jd_hash TEXT;"
          "ALTER TABLE scan_operations ADD COLUMN language TEXT;");
      !altered) {
    return altered;
  }

  struct EvidenceRow {
    std::int64_t id;
    std::string cv;
    std::string supplemental;
  };
  // All rows are read into memory first, so the SELECT has finished before any UPDATE writes to
  // the same table.
  std::vector<EvidenceRow> rows;
  {
    auto select = connection.prepare("SELECT id,cv,supplemental FROM candidate_evidence");
    if (!select) return select.error();
    for (;;) {
      auto row = select->step();
      if (!row) return row.error();
      if (!*row) break;
      auto id = select->column_i64(0);
      if (!id) return id.error();
      auto cv = select->column_text(1);
      if (!cv) return cv.error();
      auto supplemental = select->column_text(2);
      if (!supplemental) return supplemental.error();
      rows.push_back({*id, std::move(*cv), std::move(*supplemental)});
    }
  }

  auto update = connection.prepare("UPDATE candidate_evidence SET content_hash=?1 WHERE id=?2");
  if (!update) return update.error();
  for (const auto& row : rows) {
    // Reset before rebinding, so each row's update runs as a fresh execution of the one prepared
    // statement.
    update->reset();
    if (auto bound = update->bind(1, compute_content_hash(row.cv, row.supplemental)); !bound) return bound;
    if (auto bound = update->bind(2, row.id); !bound) return bound;
    if (auto ran = update->run(); !ran) return ran;
  }

  // The unique index comes only after the backfill. Before it, every row holds the default empty
  // hash, and with two rows the index could not be built.
  return connection.exec(
      "CREATE UNIQUE INDEX candidate_content_hash ON candidate_evidence(content_hash);"
      "INSERT INTO schema_migrations VALUES(6,datetime('now'));");
}

}  // namespace

std::string compute_content_hash(std::string_view cv, std::string_view supplemental) {
  Sha256 sha;
  sha.update(kCandidateTag);
  sha.update_length(cv.size());
  sha.update(cv);
  sha.update_length(supplemental.size());
  sha.update(supplemental);
  return sha.finish();
}

std::string compute_jd_hash(std::string_view jd) {
  Sha256 sha;
  sha.update(jd);
  return sha.finish();
}

sqlite::SqlResult<bool> sqlite_sequence_exists(sqlite::Connection& connection) {
  auto exists = connection.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='sqlite_sequence')");
  if (!exists) return exists.error();
  return *exists != 0;
}

sqlite::SqlStatus backfill_scan_identity(sqlite::Connection& connection) {
  std::vector<std::pair<std::string, std::string>> requests;  // (operation key, request)
  {
    // Empty requests are skipped: expiry blanks them, and they have nothing to decode.
    auto select = connection.prepare("SELECT operation_key,request FROM scan_operations WHERE request<>''");
    if (!select) return select.error();
    for (;;) {
      auto row = select->step();
      if (!row) return row.error();
      if (!*row) break;
      auto key = select->column_text(0);
      if (!key) return key.error();
      auto request = select->column_text(1);
      if (!request) return request.error();
      requests.emplace_back(std::move(*key), std::move(*request));
    }
  }

  // COALESCE keeps any jd_hash or language already set, so running this at every open changes only
  // rows still missing them.
  auto update = connection.prepare(
      "UPDATE scan_operations SET jd_hash=COALESCE(jd_hash,?1),language=COALESCE(language,?2) "
      "WHERE operation_key=?3");
  if (!update) return update.error();
  for (const auto& [key, request] : requests) {
    auto input = scan::deserialize_scan_input(request);
    if (!input) continue;  // an unreadable request keeps its identity unknown
    update->reset();
    if (auto bound = update->bind(1, compute_jd_hash(input->jd)); !bound) return bound;
    if (auto bound = update->bind(2, scan::to_text(input->language)); !bound) return bound;
    if (auto bound = update->bind(3, key); !bound) return bound;
    if (auto ran = update->run(); !ran) return ran;
  }

  // The cutoff is taken from SQLite's clock. At now 10000, a pending row created at 8200 or
  // earlier loses its request. This runs after the backfill, so identities are read from requests
  // before they are emptied.
  auto now = connection.query_i64("SELECT unixepoch()");
  if (!now) return now.error();
  auto expire = connection.prepare(
      "UPDATE scan_operations SET request='' WHERE status='pending' AND request<>'' AND created_at<=?1-1800");
  if (!expire) return expire.error();
  if (auto bound = expire->bind(1, *now); !bound) return bound;
  return expire->run();
}

sqlite::SqlStatus run_expand_migrations(sqlite::Connection& connection) {
  // Immediate, not deferred: every open writes here, and a deferred transaction that
  // has read first and then needs the write lock gets "database is locked" at once,
  // without the busy timeout, whenever another connection is writing.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
  if (!transaction) return transaction.error();

  // Each version is checked on its own, so a file that has 6 but not 9 runs only the
  // job_protection step.
  auto has6 = version_recorded(connection, "SELECT 1 FROM schema_migrations WHERE version=6");
  if (!has6) return has6.error();
  if (!*has6) {
    if (auto added = add_content_identity_columns(connection); !added) return added;
  }

  auto has9 = version_recorded(connection, "SELECT 1 FROM schema_migrations WHERE version=9");
  if (!has9) return has9.error();
  if (!*has9) {
    if (auto created = connection.exec(
            "CREATE TABLE IF NOT EXISTS job_protection(job_id INTEGER PRIMARY KEY REFERENCES collected_jobs(id),"
            "protected INTEGER NOT NULL DEFAULT 1 CHECK(protected IN(0,1)));"
            "INSERT INTO schema_migrations VALUES(9,datetime('now'));");
        !created) {
      return created;
    }
  }

  // Not gated by a version. The backfill, the version-10 script and the sequence raise below run
  // at every call, and each leaves already-current rows unchanged.
  if (auto filled = backfill_scan_identity(connection); !filled) return filled;
  if (auto sequenced = connection.exec(kScript10); !sequenced) return sequenced;

  // sqlite_sequence exists only after some AUTOINCREMENT table has been created, so the query on
  // it runs only when it is there. Raising last_id to its seq keeps the sequence at or above every
  // id issued for job_reviews. With last_id 5 and seq 8, last_id becomes 8.
  auto counter = sqlite_sequence_exists(connection);
  if (!counter) return counter.error();
  if (*counter) {
    if (auto raised = connection.exec(
            "UPDATE review_id_sequence SET last_id=max(last_id,COALESCE((SELECT seq FROM sqlite_sequence "
            "WHERE name='job_reviews'),0)) WHERE singleton=1");
        !raised) {
      return raised;
    }
  }
  return transaction->commit();
}

}  // namespace qob::store
