#include "platform/gantry/recycle.h"

#include <array>

namespace zv::platform::gantry {

namespace {

// Each block starts with its class (or, past the largest, a mark), so that
// Free and Realloc know its size.
constexpr size_t kHeader = 16;  // keeps what follows aligned as malloc's
constexpr size_t kClasses = 8;  // 32 .. 4096
constexpr size_t kLarge = kClasses;
constexpr size_t kKeptPerClass = 512;

size_t ClassOf(size_t n) {
  size_t c = 0;
  for (size_t size = 32; size < n; size <<= 1) ++c;
  return c;
}
size_t ClassSize(size_t c) { return size_t{32} << c; }

struct Lists {
  std::array<std::vector<void*>, kClasses> free;
  ~Lists() {
    for (auto& list : free) {
      for (void* p : list) std::free(p);
    }
  }
};
Lists& ThreadLists() {
  thread_local Lists lists;
  return lists;
}

void* Tag(void* block, size_t c) {
  *static_cast<size_t*>(block) = c;
  return static_cast<char*>(block) + kHeader;
}
void* BlockOf(void* p) { return static_cast<char*>(p) - kHeader; }
size_t ClassOfBlock(void* block) { return *static_cast<size_t*>(block); }

}  // namespace

void* RecyclingHeap::Malloc(size_t n) {
  if (n > kLargest) {
    void* block = std::malloc(kHeader + n);
    return block ? Tag(block, kLarge) : nullptr;
  }
  const size_t c = ClassOf(n);
  auto& list = ThreadLists().free[c];
  void* block = nullptr;
  if (!list.empty()) {
    block = list.back();
    list.pop_back();
  } else {
    block = std::malloc(kHeader + ClassSize(c));
    if (!block) return nullptr;
  }
  return Tag(block, c);
}

void RecyclingHeap::Free(void* p) {
  if (!p) return;
  void* block = BlockOf(p);
  const size_t c = ClassOfBlock(block);
  if (c < kClasses) {
    auto& list = ThreadLists().free[c];
    if (list.size() < kKeptPerClass) {
      list.push_back(block);
      return;
    }
  }
  std::free(block);
}

void* RecyclingHeap::Calloc(size_t count, size_t n) {
  if (n != 0 && count > static_cast<size_t>(-1) / n) return nullptr;
  void* p = Malloc(count * n);
  if (p) std::memset(p, 0, count * n);
  return p;
}

void* RecyclingHeap::Realloc(void* p, size_t n) {
  if (!p) return Malloc(n);
  void* block = BlockOf(p);
  const size_t c = ClassOfBlock(block);
  if (c < kClasses && n <= ClassSize(c)) return p;
  if (c == kLarge && n > kLargest) {
    void* grown = std::realloc(block, kHeader + n);
    return grown ? Tag(grown, kLarge) : nullptr;
  }
  void* q = Malloc(n);
  if (!q) return nullptr;
  // A block of a class grows out of it (its whole class is copied); a large
  // one only comes here to shrink into a class (`n` bytes are).
  std::memcpy(q, p, c < kClasses ? ClassSize(c) : n);
  Free(p);
  return q;
}

}  // namespace zv::platform::gantry
