#pragma once
// A small message-translation unit: looks user-visible texts up in a compiled GNU gettext
// catalogue (.mo file) and gives back the translation, or the text itself when there is none.
//
// The service creates one process-wide instance without a catalogue, so every text passes
// through unchanged; reading a catalogue is what the unit does when it is given one. Only the
// header and the two string tables of the format are read: message ids are matched whole (no
// hash table, plural forms or contexts), without regard to letter case.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace calv {

class TMoFile {
 public:
  // Loads the catalogue when a file name is given.
  explicit TMoFile(const std::string& fileName = "");

  // Reads a catalogue file; a missing, unreadable or malformed file leaves no entries.
  void LoadLang(const std::string& fileName);
  // The same from the file's bytes. Nothing outside the given bytes is ever read.
  void LoadFromBytes(std::string_view image);

  // Looks the message up; found only for a non-empty translation.
  bool gettext(const std::string& message, std::string& translation) const;

  // Whether the catalogue holds any entry.
  bool isValid() const { return !st.empty(); }
  bool isSwappedArchitecture() const { return doswap; }
  size_t Count() const { return st.size(); }

 private:
  // (message id, translation), sorted without regard to case.
  std::vector<std::pair<std::string, std::string>> st;
  // Case-folded message id -> index of its first entry in st.
  std::unordered_map<std::string, size_t> index_;
  bool doswap = false;
};

class TGnuGettextInstance {
 public:
  // The name is the catalogue file; empty loads nothing.
  explicit TGnuGettextInstance(const std::string& fileName = "");

  // The message itself unless translation is on and the catalogue holds a translation.
  std::string gettext(const std::string& message) const;

  bool isEnabled() const { return Enabled.load(); }
  void setEnabled(bool on) { Enabled.store(on); }
  // Stays empty: the name given at creation names the file only.
  const std::string& GetLocaleName() const { return LocaleName; }
  const TMoFile& Catalogue() const { return *MoFile; }

 private:
  std::atomic<bool> Enabled{false};
  const std::string LocaleName;
  std::unique_ptr<TMoFile> MoFile;
};

// The process-wide instance. Replacing it is safe while other threads translate: they keep
// the instance they started with until they are done with it.
void SetGettextInstance(std::shared_ptr<TGnuGettextInstance> instance);
std::shared_ptr<TGnuGettextInstance> GettextInstance();

// Translation through the process-wide instance; the message unchanged when there is none.
std::string gettext(const std::string& message);

// Simple case folding of UTF-8 text (Latin, Greek and Cyrillic letters), for comparisons
// without regard to case. Bytes that are not valid UTF-8 are kept as they are.
std::string FoldCase(std::string_view text);

}  // namespace calv
