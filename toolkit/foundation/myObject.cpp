/*
 * Keeps a process-wide registry that maps each class to a type id and class word, and implements
 * the red-black tree that stores it. A class is identified by the first pointer-sized word of its
 * objects. Constructors run from base to most derived, and each calls RegisterType with the class
 * whose table the object holds at that moment. LookupType then finds the record of the object's
 * final class. Nothing is registered while TypeRegistry is null.
 */
#include "foundation/myObject.h"

#include "foundation/myContainers.h"

uint32_t GlobalTraceFlags = 0;
TmyBinaryTree* TypeRegistry = nullptr;

namespace {

struct TypeRecord {
  uintptr_t key;
  int typeId;
  const char* classWord;
};

// Reads the object's first pointer-sized word, which for a class with virtual functions is its
// virtual table pointer, shared by all objects of that class.
uintptr_t ClassKey(const TmyObject* object) { return *reinterpret_cast<const uintptr_t*>(object); }

}  // namespace

TmyObject::TmyObject() : traceFlags_(GlobalTraceFlags), reserved_(0) {
  // At this point the object still holds TmyObject's own table, so this records the base class;
  // derived constructors register theirs afterwards.
  RegisterType(this, 36, "Object");
}

TmyObject::~TmyObject() = default;

int TmyObject::GetTypeId() const { return LookupType(this); }

void RegisterType(const TmyObject* object, int typeId, const char* classWord) {
  TmyBinaryTree* registry = TypeRegistry;
  if (!registry) return;
  uintptr_t key = ClassKey(object);
  // A class already present keeps its first record, and later objects return here without
  // allocating.
  if (registry->Find(key)) return;
  auto* record = new TypeRecord{key, typeId, classWord};
  if (!registry->Insert(key, record)) delete record;
}

int LookupType(const TmyObject* object, const char** classWord) {
  TmyBinaryTree* registry = TypeRegistry;
  if (!registry || !object) return 0;
  auto* record = static_cast<TypeRecord*>(registry->Find(ClassKey(object)));
  if (!record) return 0;
  if (classWord) *classWord = record->classWord;
  return record->typeId;
}

// ---- TmyBinaryTree ---------------------------------------------------------------------------

TmyBinaryTree::~TmyBinaryTree() { Clear(); }

// When the key is absent, this returns the last node visited, which is the parent a new node would
// hang from; it returns null only for an empty tree.
TmyBinaryTree::Node* TmyBinaryTree::FindNode(uintptr_t key) const {
  Node* node = root_;
  Node* last = nullptr;
  while (node) {
    last = node;
    if (node->key == key) return node;
    node = key < node->key ? node->smaller : node->greater;
  }
  return last;
}

void* TmyBinaryTree::Find(uintptr_t key) const {
  Node* node = FindNode(key);
  return node && node->key == key ? node->data : nullptr;
}

// Moves `child` up into its parent's place.
void TmyBinaryTree::RotateUp(Node* child) {
  // Example of a right rotation: parent P has smaller child C, and C has greater subtree X. X
  // becomes P's smaller subtree, P becomes C's greater child, and C takes P's place. Key order is
  // unchanged.
  Node* parent = child->parent;
  Node* grand = parent->parent;
  if (parent->smaller == child) {  // right rotation
    parent->smaller = child->greater;
    if (child->greater) child->greater->parent = parent;
    child->greater = parent;
  } else {  // left rotation
    parent->greater = child->smaller;
    if (child->smaller) child->smaller->parent = parent;
    child->smaller = parent;
  }
  parent->parent = child;
  child->parent = grand;
  if (!grand)
    root_ = child;
  else if (grand->smaller == parent)
    grand->smaller = child;
  else
    grand->greater = child;
}

int TmyBinaryTree::Insert(uintptr_t key, void* data) {
  Node* parent = FindNode(key);
  if (parent && parent->key == key) return 0;
  count_++;
  Node* node = new Node{key, 1, nullptr, nullptr, parent, data};
  if (!parent) {
    node->red = 0;
    root_ = node;
    return 1;
  }
  if (key < parent->key)
    parent->smaller = node;
  else
    parent->greater = node;

  // Repairs a red node under a red parent. A red uncle is recoloured and the check moves two
  // levels up; otherwise rotations leave a black node on top and end the loop.
  while (node->parent && node->parent->red) {
    Node* p = node->parent;
    Node* g = p->parent;  // exists: a red node is never the root
    Node* uncle = g->smaller == p ? g->greater : g->smaller;
    if (uncle && uncle->red) {
      p->red = 0;
      uncle->red = 0;
      g->red = 1;
      node = g;
      continue;
    }
    bool parentSmaller = g->smaller == p;
    // An inner grandchild is first rotated to the outer side, so that one rotation at the
    // grandparent then balances it.
    bool inner = parentSmaller ? p->greater == node : p->smaller == node;
    if (inner) {
      RotateUp(node);
      node = p;
      p = node->parent;
    }
    p->red = 0;
    g->red = 1;
    RotateUp(p);
  }
  root_->red = 0;
  return 1;
}

// Post-order, so children are freed before their parent; count_ drops once per node.
void TmyBinaryTree::FreeSubtree(Node* node) {
  if (!node) return;
  FreeSubtree(node->smaller);
  FreeSubtree(node->greater);
  delete node;
  count_--;
}

void TmyBinaryTree::Clear() {
  FreeSubtree(root_);
  root_ = nullptr;
}

uint32_t TmyBinaryTree::ForEach(TmyList* visitor, Node* node) const {
  if (!node) node = root_;
  if (!node) return 0;
  uint32_t n = 0;
  if (node->smaller) n += ForEach(visitor, node->smaller);
  visitor->Insert(node->data, 0xFFFFFFFFu);
  n++;
  if (node->greater) n += ForEach(visitor, node->greater);
  return n;
}

uint32_t TmyBinaryTree::Depth(Node* node) const {
  if (!node) node = root_;
  if (!node) return 0;
  uint32_t a = node->smaller ? Depth(node->smaller) : 0;
  uint32_t b = node->greater ? Depth(node->greater) : 0;
  return 1 + (a > b ? a : b);
}

uint32_t TmyBinaryTree::CountEmpty(Node* node) const {
  if (!node) node = root_;
  // A leaf adds 0, and a node with one child adds 1 for its missing side plus what that child
  // adds.
  if (!node || (!node->smaller && !node->greater)) return 0;
  uint32_t n = 0;
  n += node->smaller ? CountEmpty(node->smaller) : 1;
  n += node->greater ? CountEmpty(node->greater) : 1;
  return n;
}

