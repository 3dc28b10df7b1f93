// Input filters: a chain of small text stages that a job's raw input passes
// through before the job sees it, described by one text such as
// "linefilter|clippastkeyword START|translate_charset USMARC".
//
// Stages: "linefilter" (cut into lines), "clipfirst N" (drop the first N
// pieces), "clippastkeyword WORD" (drop everything up to and including the
// line WORD), "stripblank" (drop empty lines), "translate_charset SET"
// (decode a character set to UTF-8). Names match in any case; unknown
// names add no stage.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/charset_sets.h"

namespace tessara::input {

class filter_type {
 public:
  virtual ~filter_type() = default;
  // Takes a piece of text; false asks the caller to stop feeding.
  virtual bool Write(std::string_view text);
  // Discards pending text.
  virtual void Clear();
  // At the end of the input: passes pending text on and flushes the next stage.
  virtual void Flush();
  // Passes pending text on and drains the next stage.
  virtual bool Drain();

  void set_next(filter_type* next) { next_ = next; }

 protected:
  bool pass_on(std::string_view text) { return next_ == nullptr || next_->Write(text); }

  std::string pending_;
  filter_type* next_ = nullptr;  // owned by the pipeline
};

// The terminal stage: appends to the caller's text.
class filter_to_string : public filter_type {
 public:
  explicit filter_to_string(std::string& target) : target_(target) {}
  bool Write(std::string_view text) override;
  bool Drain() override;

 private:
  std::string& target_;
};

class line_filter : public filter_type {
 public:
  bool Write(std::string_view text) override;
};

class strip_blank_filter : public filter_type {
 public:
  bool Write(std::string_view text) override;
};

class cliphead : public filter_type {
 public:
  explicit cliphead(std::int32_t n) : n_(n) {}
  bool Write(std::string_view text) override;
  bool Drain() override;

 private:
  std::int32_t n_;
  std::int64_t seen_ = 0;
};

class clipheadbykeyword : public filter_type {
 public:
  explicit clipheadbykeyword(std::string keyword) : keyword_(std::move(keyword)) {}
  bool Write(std::string_view text) override;
  bool Drain() override;

 private:
  std::string keyword_;  // emptied once the keyword has been seen
};

class xlate_filter : public filter_type {
 public:
  explicit xlate_filter(std::string_view charset_name);
  bool Write(std::string_view text) override;
  void Flush() override;

  charset_id set() const { return set_; }
  const cp_named_type& g0() const { return decoder_.g0(); }
  const cp_named_type& g1() const { return decoder_.g1(); }

 private:
  bool decode_and_pass(std::string_view bytes, bool final);
  void apply_escape(std::string_view sequence);

  charset_id set_;
  named_set_decoder decoder_;
  std::string escape_;  // an escape sequence being collected (without the ESC)
  bool in_escape_ = false;
};

// A specification the chain cannot be built from (a "clipfirst" count that
// is not a number).
class filter_spec_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class filter_pipeline : public filter_type {
 public:
  // Builds the chain; its output is appended to `target`. Throws
  // filter_spec_error for a bad "clipfirst" argument.
  filter_pipeline(std::string_view spec, std::string& target);
  // The stages point at each other: a pipeline stays where it was made.
  filter_pipeline(const filter_pipeline&) = delete;
  filter_pipeline& operator=(const filter_pipeline&) = delete;
  bool Write(std::string_view text) override;
  void Clear() override;
  void Flush() override;
  bool Drain() override { return true; }

  std::size_t stage_count() const { return stages_.size(); }
  // True when a stage decodes a character set: what comes out is UTF-8.
  bool decodes_to_utf8() const;

 private:
  filter_to_string terminal_;
  std::vector<std::unique_ptr<filter_type>> stages_;  // first stage first
};

}  // namespace tessara::input
