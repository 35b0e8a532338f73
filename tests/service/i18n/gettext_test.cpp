/*
 * Tests the catalogue reader TMoFile, the TGnuGettextInstance that translates through it, the
 * process-wide gettext and FoldCase. Catalogues come from msgfmt in both byte orders, or from
 * MoImage images that are damaged byte by byte and loaded with LoadFromBytes. Lookups are expected
 * to ignore case after folding and to match an id only as a whole. A missed lookup clears the
 * output string. A catalogue with no usable entry reports itself invalid, and damaged offsets or
 * counts never cause reads outside the data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/gettext_lite.h"
#include "service/i18n/mo_image.h"
#include "support/temp_dir.h"

namespace calv {
namespace {

using test::MoImage;
using test::Poke32;
using test::TempDir;

// The header entry (empty msgid) and "Untranslated" (empty msgstr) are not entries, leaving five.
const char* const kPo = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "BT Conectado..."
msgstr "BT connected..."

msgid "Reintentando la conexión..."
msgstr "Retrying the connection..."

msgid "a=b"
msgstr "whole id with equals"

msgid "Key"
msgstr "x=y"

msgid "Untranslated"
msgstr ""

msgid "Ñandú"
msgstr "rhea"
)";

struct Lookup {
  std::string message;
  bool found;
  std::string translation;
};

// The upper-case and mixed-case messages match through case folding, including accented letters
// such as "ñANDÚ" against "Ñandú".
const std::vector<Lookup> kLookups = {
    {"BT Conectado...", true, "BT connected..."},
    {"bt conectado...", true, "BT connected..."},
    {"REINTENTANDO LA CONEXIÓN...", true, "Retrying the connection..."},
    {"ñANDÚ", true, "rhea"},
    // An id holding "=" is found under its whole id, not under the part before it.
    {"a=b", true, "whole id with equals"},
    {"a", false, ""},
    {"Key", true, "x=y"},
    {"Untranslated", false, ""},
    {"", false, ""},
    {"Not in the catalogue", false, ""},
};

TEST(MoFile, ReadsCatalogueInBothByteOrders) {
  TempDir dir;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big endian" : "little endian");
    const std::string path = dir / (big ? "big.mo" : "little.mo");
    ASSERT_TRUE(test::MsgFmt(kPo, path, big));
    TMoFile mo(path);
    ASSERT_TRUE(mo.isValid());
    // msgfmt's big-endian output reads as swapped on this little-endian machine.
    EXPECT_EQ(mo.isSwappedArchitecture(), big);  // this machine is little endian
    // The header and the empty translation are no entries.
    EXPECT_EQ(mo.Count(), 5u);
    for (const auto& l : kLookups) {
      SCOPED_TRACE(l.message);
      // Starting from "stale" shows that a miss clears the output rather than leaving it
      // unchanged.
      std::string t = "stale";
      EXPECT_EQ(mo.gettext(l.message, t), l.found);
      EXPECT_EQ(t, l.translation);
    }
  }
}

TEST(GettextInstance, TranslatesOnlyWhenEnabledWithAValidCatalogue) {
  TempDir dir;
  ASSERT_TRUE(test::MsgFmt(kPo, dir / "es.mo", false));
  TGnuGettextInstance withFile(dir / "es.mo");
  // A new instance starts disabled, so it passes text through even with a valid catalogue.
  EXPECT_FALSE(withFile.isEnabled());
  EXPECT_EQ(withFile.GetLocaleName(), "");
  EXPECT_EQ(withFile.gettext("BT Conectado..."), "BT Conectado...");
  withFile.setEnabled(true);
  EXPECT_EQ(withFile.gettext("BT Conectado..."), "BT connected...");
  // An entry with an empty translation falls back to the message itself.
  EXPECT_EQ(withFile.gettext("Untranslated"), "Untranslated");
  EXPECT_EQ(withFile.gettext("Key"), "x=y");

  // An empty path gives an invalid catalogue, so enabling the instance still translates nothing.
  TGnuGettextInstance noFile("");
  noFile.setEnabled(true);
  EXPECT_FALSE(noFile.Catalogue().isValid());
  EXPECT_EQ(noFile.gettext("BT Conectado..."), "BT Conectado...");
}

TEST(GettextInstance, ProcessWideTranslationPassesTextsThroughWithoutCatalogue) {
  SetGettextInstance(nullptr);
  // Without an instance the text comes back unchanged, never empty.
  EXPECT_EQ(gettext("BT Conectado..."), "BT Conectado...");
  SetGettextInstance(std::make_shared<TGnuGettextInstance>(""));
  EXPECT_EQ(gettext("BT Conectado..."), "BT Conectado...");
  EXPECT_EQ(gettext("Reintentando la conexión..."), "Reintentando la conexión...");
  // The global is reset so that later tests see no instance.
  SetGettextInstance(nullptr);
}

// Files that are no catalogue, or whose every entry is unusable, give an invalid catalogue.
TEST(MoFile, RejectsWhatIsNoCatalogue) {
  TempDir dir;
  MoImage good;
  good.entries = {{"one", "uno"}};
  MoImage headerOnly;
  headerOnly.entries = {{"", "Content-Type: text/plain; charset=UTF-8\n"}};
  MoImage revision2 = good;
  revision2.revision = 2;
  MoImage revision1 = good;
  revision1.revision = 1;
  // Changing the first byte breaks the magic number.
  std::string otherMagic = good.Build();
  otherMagic[0] = 0x12;
  // The id "caf\xC3" ends inside a UTF-8 sequence, so only the "two" entry is expected to remain.
  std::string badUtf8Id = MoImage{{{"caf\xC3", "x"}, {"two", "dos"}}}.Build();
  std::string overlong = MoImage{{{"k", "\xC0\xAF"}}}.Build();

  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, 0},
      {"four bytes", good.Build().substr(0, 4), false, 0},
      {"magic only and one byte", good.Build().substr(0, 5), false, 0},
      {"other magic", otherMagic, false, 0},
      {"revision 2", revision2.Build(), false, 0},
      {"revision 1", revision1.Build(), true, 1},
      {"header entry only", headerOnly.Build(), false, 0},
      {"invalid UTF-8 id skipped", badUtf8Id, true, 1},
      {"overlong UTF-8 translation skipped", overlong, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "c.mo";
    test::WriteFile(path, c.bytes);
    TMoFile mo(path);
    EXPECT_EQ(mo.isValid(), c.valid);
    EXPECT_EQ(mo.Count(), c.count);
  }
  TMoFile missing(dir / "missing.mo");
  EXPECT_FALSE(missing.isValid());
  // A directory path gives an invalid catalogue, the same as a missing file.
  TMoFile folder(dir.path());
  EXPECT_FALSE(folder.isValid());
}

// Damaged tables: entries pointing outside the file are skipped and the others kept; a count
// far beyond the file reads nothing outside it. Run under AddressSanitizer in CI.
TEST(MoFile, DamagedTablesNeverReadOutsideTheFile) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big endian" : "little endian");
    MoImage img;
    img.bigEndian = big;
    img.entries = {{"one", "uno"}, {"two", "dos"}, {"three", "tres"}};
    const std::string base = img.Build();
    // The header is 28 bytes and each table slot 8 bytes (length, offset), so with three entries
    // the translation table starts at 52.
    const uint32_t ids = 28, texts = 28 + 8 * 3;

    std::string idPastEnd = base;
    // ids + 8 + 4 is the offset field of the second id; pointing it at the last byte makes the
    // three-byte "two" run past the end.
    Poke32(idPastEnd, ids + 8 * 1 + 4, static_cast<uint32_t>(base.size()) - 1, big);  // "two" runs past the end
    std::string textLength = base;
    // texts + 16 is the length field of the third translation.
    Poke32(textLength, texts + 8 * 2, 0xFFFFFFF0u, big);  // "tres" with a huge length
    std::string hugeCount = base;
    // Offset 8 is the entry count; the expectation is that all three entries are still read.
    Poke32(hugeCount, 8, 0xFFFFFFFFu, big);
    std::string tablePastEnd = base;
    // Offset 16 is the translation table's offset; with the table out of the file every entry is
    // lost.
    Poke32(tablePastEnd, 16, 0xFFFFFFF8u, big);

    struct Case {
      std::string name;
      std::string bytes;
      std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {"intact", base, {"one", "two", "three"}},
        {"id past the end", idPastEnd, {"one", "three"}},
        {"translation length", textLength, {"one", "two"}},
        {"huge count", hugeCount, {"one", "two", "three"}},
        {"translations table past the end", tablePastEnd, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TMoFile mo;
      mo.LoadFromBytes(c.bytes);
      EXPECT_EQ(mo.Count(), c.found.size());
      for (const auto& id : c.found) {
        std::string t;
        EXPECT_TRUE(mo.gettext(id, t)) << id;
      }
    }
    // Every truncation of the file.
    for (size_t len = 0; len < base.size(); ++len) {
      TMoFile mo;
      mo.LoadFromBytes(std::string_view(base).substr(0, len));
      EXPECT_LE(mo.Count(), 3u);
    }
  }
}

TEST(FoldCase, FoldsLettersOfTheCommonScripts) {
  EXPECT_EQ(FoldCase("ABC xyz 123"), "abc xyz 123");
  EXPECT_EQ(FoldCase("CONEXIÓN Ñ Ÿ Ą Ł"), "conexión ñ ÿ ą ł");
  EXPECT_EQ(FoldCase("ΑΒΓ ПРИВЕТ"), "αβγ привет");
  // The multiplication sign is not a letter and stays unchanged.
  EXPECT_EQ(FoldCase("×"), "×");
  // A byte that is not valid UTF-8 passes through unchanged.
  EXPECT_EQ(FoldCase("bad \xFF byte"), "bad \xFF byte");
}

}  // namespace
}  // namespace calv
