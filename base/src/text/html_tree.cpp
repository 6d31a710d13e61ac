#include "text/html_tree.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "text/html_nesting.hpp"

namespace uruz {

// Hands gumbo its memory from large blocks, reusing what it gives back, and frees
// the blocks all at once. Gumbo's own tear-down recurses once per level of the
// tree, which a deep enough nest turns into a stack overflow; with the arena it is
// never called. Sizes are rounded up to powers of two, one free list per size.
class HtmlTree::Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (void* p : large_) std::free(p);
  }

  void* allocate(size_t size) {
    size_t total = size + kHeader;
    if (total > kLargest) {
      char* p = checked(std::malloc(total));
      large_.insert(p);
      return start(p, kLargeClass);
    }
    uint32_t cls = class_of(total);
    if (FreeSlot* slot = free_[cls]) {
      free_[cls] = slot->next;
      return slot;
    }
    const size_t bytes = class_size(cls);
    if (blocks_.empty() || used_ + bytes > kBlock) {
      blocks_.emplace_back(checked(std::malloc(kBlock)));
      used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    used_ += bytes;
    return start(p, cls);
  }

  void release(void* payload) {
    if (payload == nullptr) return;
    char* p = static_cast<char*>(payload) - kHeader;
    uint32_t cls = 0;
    std::memcpy(&cls, p, sizeof cls);
    if (cls == kLargeClass) {
      large_.erase(p);
      std::free(p);
      return;
    }
    auto* slot = static_cast<FreeSlot*>(payload);
    slot->next = free_[cls];
    free_[cls] = slot;
  }

  static void* allocate(void* arena, size_t size) { return static_cast<Arena*>(arena)->allocate(size); }
  static void release(void* arena, void* payload) { static_cast<Arena*>(arena)->release(payload); }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);  // keeps payloads aligned
  static constexpr size_t kBlock = size_t{1} << 16;
  static constexpr size_t kLargest = kBlock / 4;
  // Steps of kHeader up to kFine bytes (gumbo's nodes and short strings), then
  // powers of two up to kLargest.
  static constexpr size_t kFine = 1024;
  static constexpr uint32_t kFineClasses = kFine / kHeader;
  static constexpr uint32_t kClasses = kFineClasses + 4;  // 2048 .. 16384
  static constexpr uint32_t kLargeClass = UINT32_MAX;

  static uint32_t class_of(size_t total) {
    if (total <= kFine) return static_cast<uint32_t>((total + kHeader - 1) / kHeader - 1);
    uint32_t cls = kFineClasses;
    while (class_size(cls) < total) ++cls;
    return cls;
  }
  static size_t class_size(uint32_t cls) {
    return cls < kFineClasses ? (cls + 1) * kHeader : kFine << (cls - kFineClasses + 1);
  }

  struct FreeSlot {
    FreeSlot* next;
  };
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  static char* checked(void* p) {
    // Gumbo does not check what its allocator returns.
    if (p == nullptr) std::abort();
    return static_cast<char*>(p);
  }

  static void* start(char* p, uint32_t cls) {
    std::memcpy(p, &cls, sizeof cls);
    return p + kHeader;
  }

  std::vector<std::unique_ptr<char, Free>> blocks_;  // the last one is being filled
  size_t used_ = 0;
  std::array<FreeSlot*, kClasses> free_{};
  std::unordered_set<void*> large_;
};

HtmlTree::HtmlTree(std::string_view html, size_t max_nodes, size_t max_text_bytes) : arena_(std::make_unique<Arena>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = arena_.get();
  options.max_errors = 0;  // the repairs are not reported; recording them costs time
  // Gumbo spends time in proportion to the depth of open elements on each start
  // tag, so a deep nest costs the square of its depth (half a minute for 100,000
  // levels). Browsers stop nesting at 512 levels; so does this.
  HtmlNesting nesting = bound_html_nesting(html, 512);
  nodes_ = nesting.nodes;
  text_bytes_ = nesting.text_bytes;
  if (nodes_ > max_nodes || text_bytes_ > max_text_bytes) {
    too_large_ = true;
    return;
  }
  if (nesting.flattened) {
    flat_ = std::move(*nesting.flattened);
    html = flat_;
  }
  output_ = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output_ != nullptr) document_ = output_->document;
}

// The arena frees everything gumbo allocated; gumbo's own tear-down is never run.
HtmlTree::~HtmlTree() = default;

bool is_hidden_element(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: return true;
    default: return false;
  }
}

}  // namespace uruz
