// A first-in, first-out queue threaded through its items (each has a `next` pointer): queueing
// needs no memory, so handing work to a writer thread cannot fail, not even while stopping.
#pragma once

namespace olkwave {

template <class Item>
class LinkQueue {
 public:
  bool Empty() const { return head_ == nullptr; }
  Item* Front() const { return head_; }
  void Push(Item* item) {
    item->next = nullptr;
    if (tail_) tail_->next = item;
    else head_ = item;
    tail_ = item;
  }
  Item* Pop() {
    Item* item = head_;
    if (item) {
      head_ = item->next;
      if (!head_) tail_ = nullptr;
      item->next = nullptr;
    }
    return item;
  }

 private:
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

}  // namespace olkwave
