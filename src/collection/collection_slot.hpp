#pragma once
// The managed slot of the one active long run. Placeholder until the collection
// slot and its stop flag are built; the shell registers one for the process.

namespace qob::collection {

class CollectionSlot {
 public:
  CollectionSlot() = default;
  CollectionSlot(const CollectionSlot&) = delete;
  CollectionSlot& operator=(const CollectionSlot&) = delete;
};

}  // namespace qob::collection
