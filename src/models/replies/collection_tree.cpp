/*
 * Writes the tree as one object, folders first and loose tabs second.
 */
#include "models/replies/collection_tree.hpp"

namespace korvi::models {

void CollectionTree::serialize(json::Writer& w) const {
    w.begin_object().field("folders", folders).field("root_tabs", root_tabs).end_object();
}

}  // namespace korvi::models
