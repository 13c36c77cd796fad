/*
 * Creates, lists, counts and deletes vector collections and inserts documents into them, keeping
 * the stored records and the in-memory index in step. The records are what counts: each change is
 * committed first, and the registry entry is made, fed or dropped only afterwards, so a failed
 * commit leaves no trace of the change in the index. Inserts pass the same dimension check, hash
 * the id text to a DocId and write a vector and a metadata record under it. Listing and counting
 * read the records alone and never touch the index.
 */
#include "lirndb-storage/src/ffi/collections.h"

#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "lirndb-core/utf8.h"
#include "lirndb-index/src/hnsw.h"
#include "lirndb-storage/src/ffi/collection_records.h"
#include "lirndb-storage/src/ffi/collection_registry.h"
#include "lirndb-storage/src/ffi/export_frame.h"
#include "lirndb-storage/src/ffi/implicit_txn.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/keyspace.h"

namespace lirndb_storage::ffi {

namespace {

// A prefix scan in a read transaction of its own; a failed scan is aborted.
lirndb_core::Result<KvPairs> scan_alone(Database& db, std::string_view prefix) {
  LIRNDB_ASSIGN_OR_RETURN(ImplicitTxn txn, ImplicitTxn::begin(db));
  auto pairs = txn.scan(prefix);
  if (!pairs.ok()) {
    txn.abort();
    return std::move(pairs).error();
  }
  (void)txn.commit();
  return pairs;
}

// The writer slot of a multi-process database was not free in time.
bool writer_slot_timed_out(const lirndb_core::Status& s) {
  // The ok() test must come first, as error() is meant for a failed status only.
  return !s.ok() && s.error().kind() == lirndb_core::LirnDBError::Kind::Lock;
}

// Deletes every document-id key under prefix; failures are skipped.
void erase_documents(ImplicitTxn& txn, const std::string& prefix) {
  // Scans inside the caller's transaction, so the deletions commit or vanish together with its
  // other writes. The remainder test is needed because a prefix range can also hold keys of
  // another shape, which must survive.
  auto pairs = txn.scan(prefix);
  if (!pairs.ok()) return;
  for (const auto& [key, value] : *pairs) {
    auto rest = keyspace::remainder(key, prefix);
    if (rest && keyspace::is_doc_id_remainder(*rest)) (void)txn.erase(key);
  }
}

// The configured dimension check of both inserts: the metric to index with,
// or nullopt when the call's dimension differs from the configured one.
std::optional<DistanceMetric> insert_metric(Database& db, std::string_view ns,
                                            std::string_view name, uint64_t dimension) {
  std::optional<CollectionConfig> cfg = resolve_collection_config(db, ns, name);
  // Without a configuration record every dimension passes and cosine is used. The inserts do not
  // write such a record themselves.
  if (!cfg) return DistanceMetric::Cosine;
  if (cfg->dimension != dimension) return std::nullopt;
  return cfg->metric;
}

}  // namespace

bool collection_name_is_valid(std::string_view name) {
  return name.find('/') == std::string_view::npos;
}

bool collection_namespace_is_valid(std::string_view ns) {
  return !keyspace::is_reserved_namespace_text(ns);
}

bool collection_create(const std::shared_ptr<Database>& db, std::string_view ns,
                       std::string_view name, uint64_t dimension, uint8_t metric) {
  if (!collection_name_is_valid(name)) return false;
  if (dimension == 0 || dimension > lirndb_index::HnswIndex::kMaxDimension) return false;
  // The record is written before the registry is touched, so a failed write makes no entry. An
  // existing configuration is overwritten, and documents already stored stay as they are.
  lirndb_core::Status s = run_write(*db, [&](ImplicitTxn& txn) {
    return txn.put(keyspace::collection_config_key(ns, name), config_record(dimension, metric));
  });
  if (!s.ok()) return false;
  (void)ensure_collection_index(db, ns, name, dimension, metric_from_byte(metric));
  return true;
}

std::optional<std::string> collection_list(Database& db, std::string_view ns) {
  const std::string prefix = keyspace::collection_list_prefix(ns);
  auto pairs = scan_alone(db, prefix);
  if (!pairs.ok()) return std::nullopt;
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : *pairs) {
    // The names go into JSON text returned to the host, so a key that is not valid UTF-8 is left
    // out instead of spoiling the whole array.
    if (!lirndb_core::is_valid_utf8(key)) continue;
    auto rest = keyspace::remainder(key, prefix);
    if (!rest || !keyspace::is_collection_name_remainder(*rest)) continue;
    if (!first) out += ',';
    // Cleared only once a name has passed the checks above, so skipped keys never leave a stray
    // comma.
    first = false;
    out += '"';
    append_json_escaped(out, *rest);
    out += '"';
  }
  out += ']';
  return out;
}

// Counts metadata keys ending in a document id, not index entries, so no index has to be built. A
// collection with no such records gives 0, not nullopt.
std::optional<int64_t> collection_count(Database& db, std::string_view ns, std::string_view name) {
  const std::string prefix = keyspace::collection_meta_prefix(ns, name);
  auto pairs = scan_alone(db, prefix);
  if (!pairs.ok()) return std::nullopt;
  int64_t n = 0;
  for (const auto& [key, value] : *pairs) {
    auto rest = keyspace::remainder(key, prefix);
    if (rest && keyspace::is_doc_id_remainder(*rest)) ++n;
  }
  return n;
}

// The configuration goes in the same transaction as the documents, so other transactions do not
// see a collection stripped of only one of them.
bool collection_delete(Database& db, std::string_view ns, std::string_view name) {
  if (!collection_name_is_valid(name)) return false;
  auto txn = ImplicitTxn::begin(db);
  if (!txn.ok()) return false;
  (void)txn->erase(keyspace::collection_config_key(ns, name));
  erase_documents(*txn, keyspace::collection_vectors_bin_prefix(ns, name));
  erase_documents(*txn, keyspace::collection_meta_prefix(ns, name));
  if (!txn->commit().ok()) return false;
  // Dropped only after the commit: were it dropped earlier, a concurrent call could make a new
  // entry and fill it from records about to disappear.
  drop_collection_index(db, ns, name);
  return true;
}

bool collection_insert(const std::shared_ptr<Database>& db, std::string_view ns,
                       std::string_view name, std::string_view id, const float* vector,
                       uint64_t dimension, const char* metadata) {
  if (!collection_name_is_valid(name)) return false;
  // Settles the metric and rejects a wrong dimension before the host's buffer is read, since
  // `dimension` decides how many floats are taken from it.
  std::optional<DistanceMetric> metric = insert_metric(*db, ns, name, dimension);
  if (!metric) return false;
  // Read only once the dimension is known to be the collection's.
  const FloatInput floats(vector, dimension);
  const Json meta = metadata_from_text(metadata);
  // Keys are derived from the hash, so inserting the same id text again replaces the earlier
  // document's two records.
  const DocId doc = hash_id_to_u128(id);
  // Both records share one transaction, and the first failing put returns its status at once,
  // which makes the insert report false.
  lirndb_core::Status s = run_write(*db, [&](ImplicitTxn& txn) -> lirndb_core::Status {
    LIRNDB_RETURN_IF_ERROR(
        txn.put(vector_bin_key(ns, name, doc), serialize_vector_binary(floats.data(), dimension)));
    return txn.put(metadata_key(ns, name, doc), metadata_record(id, meta));
  });
  if (!s.ok()) return false;
  // An entry made by this call is filled from the committed records, this document's among them;
  // the insert that follows then hands over the same vector under the same id.
  std::shared_ptr<CollectionIndex> entry =
      ensure_collection_index(db, ns, name, dimension, *metric);
  (void)entry->index->insert(doc, std::vector<float>(floats.span().begin(), floats.span().end()));
  return true;
}

int32_t collection_insert_batch(const std::shared_ptr<Database>& db, std::string_view ns,
                                std::string_view name, const char* const* ids, const float* vectors,
                                uint64_t dimension, const char* const* metadata, size_t count) {
  if (!collection_name_is_valid(name)) return -1;
  // The upper bound exists because the number stored is returned as an int32_t, with -1 kept for
  // failure.
  if (count == 0 || count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  // Every byte of the floats must be addressable: count * dimension * 4.
  if (dimension != 0 && count > std::numeric_limits<size_t>::max() / 4 / dimension) return -1;
  std::optional<DistanceMetric> metric = insert_metric(*db, ns, name, dimension);
  if (!metric) return -1;
  // Wraps the whole batch once, so an unaligned buffer is copied a single time and not per
  // document. The product cannot overflow after the check above.
  const FloatInput input(vectors, count * dimension);
  // Filling the entry from the stored records before this batch commits
  // keeps the batch out of that fill: it goes in once, below.
  (void)ensure_collection_index(db, ns, name, dimension, *metric);

  auto txn = ImplicitTxn::begin(*db);
  if (!txn.ok()) return -1;
  // These two grow in step: docs[j] owns the floats from j * dimension on, with no gaps for
  // skipped documents. With count 3, dimension 2 and a null ids[1], docs holds two ids and floats
  // holds input values 0, 1, 4 and 5.
  std::vector<DocId> docs;
  std::vector<float> floats;
  docs.reserve(count);
  floats.reserve(count * dimension);
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::string_view> id = read_text(ids[i]);
    if (!id) continue;
    const float* v = input.data() + i * dimension;
    const DocId doc = hash_id_to_u128(*id);
    lirndb_core::Status s =
        txn->put(vector_bin_key(ns, name, doc), serialize_vector_binary(v, dimension));
    // Has to be tested before the general failure below, which would merely skip this document and
    // go on to wait for the next.
    if (writer_slot_timed_out(s)) {
      // The slot stays taken: every later write and the commit would wait
      // out the same timeout. Nothing of the batch is kept.
      txn->abort();
      return -1;
    }
    // Any other failure to write the vector costs only this document: it is neither counted nor
    // indexed, and the batch carries on.
    if (!s.ok()) continue;
    // A null array means no document has metadata, so it must not be indexed; a null entry is
    // passed on as it is.
    const Json meta = metadata_from_text(metadata == nullptr ? nullptr : metadata[i]);
    (void)txn->put(metadata_key(ns, name, doc), metadata_record(*id, meta));
    docs.push_back(doc);
    floats.insert(floats.end(), v, v + dimension);
  }
  // Nothing has reached the index so far, so returning here needs no clean-up there.
  if (!txn->commit().ok()) return -1;
  // Looked up anew instead of reusing the entry from before the transaction, which may have been
  // dropped or replaced in the meantime.
  std::shared_ptr<CollectionIndex> entry =
      ensure_collection_index(db, ns, name, dimension, *metric);
  // When every id was skipped there is nothing to index, and the call succeeds with 0 rather than
  // -1.
  if (!docs.empty()) {
    (void)entry->index->insert_batch_contiguous(std::span<const DocId>(docs),
                                                std::span<const float>(floats), dimension);
  }
  return count_result(docs.size());
}

}  // namespace lirndb_storage::ffi
