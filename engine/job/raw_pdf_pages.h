// The pages of a PDF sent as it is (to a printer's queue or port), counted
// from its bytes as they pass: its page tree's /Count, or its page objects
// when no tree root is read, found in plain objects and in Flate-compressed
// object streams alike.  Objects defined again later (an incremental update)
// count as their last definition.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tessara::job {

class pdf_page_count {
 public:
  void add(std::string_view data);
  // The pages counted in what came so far.
  int pages() const;
  // False once an object stream could not be read (another filter, a
  // predictor, encrypted, past the size read): its pages are not told.
  bool known() const { return !unknown_; }

 private:
  void scan();
  // One object's text (its dictionary, up to its stream or its end).
  void object(int number, std::string_view body);
  void object_stream(std::string_view encoded);

  enum class state : std::uint8_t { seek, body, skip_stream, find_stream_end, object_stream };
  state at_ = state::seek;
  std::string held_;
  std::size_t from_ = 0;       // where the scan of held_ goes on
  std::size_t start_ = 0;      // where the body being read begins
  int number_ = 0;             // the object being read
  std::int64_t left_ = 0;      // bytes of a stream still to pass over or take
  std::string stream_dict_;    // the dictionary of the object stream being taken
  std::string stream_;         // its encoded bytes
  std::size_t inflated_ = 0;   // what the file's object streams inflated to so far

  struct tree_node {
    bool page = false;   // a page; else a node of the page tree
    bool root = false;   // a tree node without a parent
    int count = 0;       // a tree node's /Count
  };
  std::map<int, tree_node> nodes_;  // by object number
  bool unknown_ = false;
};

}  // namespace tessara::job
