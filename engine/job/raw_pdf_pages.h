// The pages of a PDF sent as it is (to a printer's queue or port), counted
// from its bytes as they pass: the pages of the tree that the catalog of its
// last trailer names, its objects found in plain objects and in
// Flate-compressed object streams alike.  Objects defined again later (an
// incremental update) count as their last definition.  Where that tree
// cannot be read, its largest parentless tree's /Count tells, or its page
// objects do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  void trailer(std::string_view dictionary);
  void forget(int number);
  // The pages the last trailer's tree reaches; nothing when it cannot be read.
  std::optional<int> tree_pages() const;

  enum class state : std::uint8_t { seek, body, trailer, skip_stream, stream_end, find_stream_end, object_stream };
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
    enum class kind : std::uint8_t { page, pages, catalog } k = kind::page;
    bool typed = false;      // a tree node written as /Type /Pages
    bool root = false;       // a tree node without a parent
    bool kids_read = true;   // its /Kids were an array of references, kept
    int count = 0;           // a tree node's /Count
    int pages = 0;           // a catalog's page tree
    std::vector<int> kids;
  };
  std::map<int, tree_node> nodes_;  // by object number
  std::size_t kids_held_ = 0;
  int root_ = 0;                    // the catalog the last trailer names
  bool unknown_ = false;
};

}  // namespace tessara::job
