// TmyObject, the root of every toolkit class: trace flags, the class registry and the trace.
#pragma once

#include <cstdint>

#include "foundation/myString.h"

class TmyList;

// Process-wide trace flags: bit 0 = debugger output, bit 1 = log file as well. Objects copy
// them when they are constructed.
extern uint32_t GlobalTraceFlags;

class TmyObject {
 public:
  TmyObject();
  virtual ~TmyObject();

  int GetTypeId() const;
  uint32_t GetTraceFlags() const { return traceFlags_; }

 protected:
  uint32_t traceFlags_;
  uint32_t reserved_;
};

// Registers the class of `object` (its current virtual table) under a type id and class word;
// the first registration of a class wins. Does nothing while there is no registry.
void RegisterType(const TmyObject* object, int typeId, const char* classWord);
// The type id of the object's class, 0 when unknown; stores the class word when asked.
int LookupType(const TmyObject* object, const char** classWord = nullptr);

// One trace line "%4u: [%8u]\t<%10s:%p>\t%s" (with "-%6x" and the thread id once a second
// thread traced) to the debugger output and the log file. A positive indent delta indents this
// line and the following ones; a negative one the lines after this one.
void Trace(const TmyObject* object, int indentDelta, const char* format, ...) TMY_PRINTF(3, 4);

// Red-black tree of pointer-sized keys; it frees its nodes, never the data they point to.
class TmyBinaryTree : public TmyObject {
 public:
  struct Node {
    uintptr_t key;
    uint32_t red;
    Node* greater;
    Node* smaller;
    Node* parent;
    void* data;
  };

  TmyBinaryTree() = default;
  ~TmyBinaryTree() override;

  int Insert(uintptr_t key, void* data);
  void* Find(uintptr_t key) const;
  Node* FindNode(uintptr_t key) const;
  void Clear();
  // Appends the data of every node, in ascending key order, to the list; returns the count.
  uint32_t ForEach(TmyList* visitor, Node* node = nullptr) const;
  uint32_t Depth(Node* node = nullptr) const;
  uint32_t CountEmpty(Node* node = nullptr) const;
  void Dump(Node* node = nullptr, int indent = 0) const;

  Node* Root() const { return root_; }
  uint32_t Count() const { return count_; }

 private:
  void RotateUp(Node* child);
  void FreeSubtree(Node* node);

  Node* root_ = nullptr;
  uint32_t count_ = 0;
};

// The process-wide class registry: null until the application object creates it.
extern TmyBinaryTree* TypeRegistry;
