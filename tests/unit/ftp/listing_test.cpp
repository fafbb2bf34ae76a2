#include "platform/json/json.hpp"
#include "src/services/ftp_answer.hpp"
#include "src/services/ftp_entry_writer.hpp"
#include "src/services/ftp_listing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace panelwright::services;

TEST(FtpListing, SplitsOnEveryUnicodeWhiteSpace) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b", {"a", "b"}},
      {"  a \t\t b  ", {"a", "b"}},
      {"a\xc2\xa0"
       "b",
       {"a", "b"}},  // U+00A0
      {"a\xc2\x85"
       "b",
       {"a", "b"}},  // U+0085
      {"a\xe1\x9a\x80"
       "b",
       {"a", "b"}},  // U+1680
      {"a\xe2\x80\x8a"
       "b",
       {"a", "b"}},  // U+200A
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       {"a", "b", "c"}},
      {"a\xe2\x80\xaf"
       "b\xe2\x81\x9f"
       "c\xe3\x80\x80"
       "d",
       {"a", "b", "c", "d"}},
      {"a\x0b"
       "b\x0c"
       "c",
       {"a", "b", "c"}},
      {"a\xe2\x80\x8b"
       "b",
       {"a\xe2\x80\x8b"
        "b"}},  // U+200B is not white space
      {"caf\xc3\xa9", {"caf\xc3\xa9"}},
      {" \t ", {}},
      {"", {}},
  };
  for (const auto& [line, expected] : cases) {
    auto fields = split_listing_fields(line);
    std::vector<std::string> got(fields.begin(), fields.end());
    EXPECT_EQ(got, expected) << line;
  }
}

TEST(FtpListing, SizeRule) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"17", 17},
      {"+17", 17},
      {"0007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"-1", 0},
      {"1.5K", 0},
      {"+", 0},
      {"-", 0},
      {"++1", 0},
      {"", 0},
      {"12a", 0},
      {"\xd9\xa3", 0},
  };
  for (const auto& [field, size] : cases) EXPECT_EQ(listing_size(field), size) << field;
}

TEST(FtpListing, EntryFromLine) {
  auto e = entry_from_listing_line("drwxr-xr-x    2 1001     1002         4096 Dec 16 06:29 my\t dir\xc2\xa0name");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->filename, "my dir name");
  EXPECT_EQ(e->access_rights, "drwxr-xr-x");
  EXPECT_EQ(e->owner, "1001");
  EXPECT_EQ(e->file_size, 4096u);
  EXPECT_EQ(e->modified, "Dec 16 06:29");
  EXPECT_EQ(e->file_type, "directory");
  EXPECT_FALSE(e->data);

  auto f = entry_from_listing_line("-rw-r--r-- 1 owner 7 Dec 16 2024 a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "a.txt");
  EXPECT_EQ(f->owner, "owner");
  EXPECT_EQ(f->file_size, 7u);
  EXPECT_EQ(f->modified, "Dec 16 2024");
  EXPECT_EQ(f->file_type, "file");

  for (const char* rights : {"Drwx", "lrwxrwxrwx", "-rw"}) {
    auto g = entry_from_listing_line(std::string(rights) + " 1 o 1 Jan 1 00:00 x -> y");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->file_type, "file") << rights;
    EXPECT_EQ(g->filename, "x -> y");
  }
  EXPECT_FALSE(entry_from_listing_line("total 12"));
  EXPECT_FALSE(entry_from_listing_line("-rw-r--r-- 1 o 1 Jan 1 00:00"));
}

// Which lines have a group column: field 6 a month in any case, field 5 in the
// size rule's form; everything else keeps the eight-column positions.
TEST(FtpListing, NineAndEightColumnForms) {
  struct Case {
    std::string line;
    std::string owner;
    std::uint64_t size;
    std::string modified;
    std::string filename;
  };
  const Case cases[] = {
      {"-rw-r--r-- 1 owner group 7 Jan 2 2024 a b", "owner", 7, "Jan 2 2024", "a b"},
      {"-rw-r--r-- 1 owner group +0007 dEC 2 10:00 a", "owner", 7, "dEC 2 10:00", "a"},
      {"-rw-r--r-- 1 owner group 18446744073709551616 Feb 2 10:00 a", "owner", 0, "Feb 2 10:00", "a"},
      // field 5 not in the size form: eight columns, the group read as the size
      {"-rw-r--r-- 1 owner group 7K Mar 2 10:00 a", "owner", 0, "7K Mar 2", "10:00 a"},
      // field 6 not a month
      {"-rw-r--r-- 1 owner group 7 Mai 2 10:00 a", "owner", 0, "7 Mai 2", "10:00 a"},
      {"-rw-r--r-- 1 owner group 7 June 2 10:00 a", "owner", 0, "7 June 2", "10:00 a"},
      // eight fields: field 6 is the day, even with a name that looks like a month
      {"-rw-r--r-- 1 owner 7 Jan 2 10:00 Apr", "owner", 7, "Jan 2 10:00", "Apr"},
      {"-rw-r--r-- 1 owner 7 Jan 2 10:00 5 Apr notes", "owner", 7, "Jan 2 10:00", "5 Apr notes"},
  };
  for (const auto& c : cases) {
    auto e = entry_from_listing_line(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->owner, c.owner) << c.line;
    EXPECT_EQ(e->file_size, c.size) << c.line;
    EXPECT_EQ(e->modified, c.modified) << c.line;
    EXPECT_EQ(e->filename, c.filename) << c.line;
    EXPECT_EQ(e->access_rights, "-rw-r--r--") << c.line;
  }
}

// A download's answer written piece by piece is the entry's JSON text, however
// the bytes were cut, and whatever size was expected.
TEST(FtpListing, EntryWriterMatchesTheWholeEntry) {
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  all += all;
  FtpFileEntry e{"f", "-rw", "o", 512, "Jan 1 00:00", "file", all};
  const std::string whole = ftp_entry_to_json(e);
  for (std::size_t piece : {1u, 3u, 255u, 512u}) {
    for (std::uint64_t expected : {0ull, 512ull, 18446744073709551615ull}) {
      FtpEntryWriter writer(e, expected);
      for (std::size_t at = 0; at < all.size(); at += piece) writer.add(std::string_view(all).substr(at, piece));
      EXPECT_EQ(writer.finish(), whole) << piece << " " << expected;
    }
  }
  // Large enough for the text's room to be faulted in ahead of the writing,
  // and to grow when no size was expected.
  std::string large(16u << 20, '\0');
  std::mt19937_64 rng(3);
  for (auto& c : large) c = static_cast<char>(rng());
  e.data = large;
  const std::string large_whole = ftp_entry_to_json(e);
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{large.size()}}) {
    FtpEntryWriter writer(e, expected);
    for (std::size_t at = 0; at < large.size(); at += 256 * 1024) {
      writer.add(std::string_view(large).substr(at, 256 * 1024));
    }
    EXPECT_TRUE(writer.finish() == large_whole) << expected;
  }

  e.data = std::string();
  FtpEntryWriter empty(e, 10);
  empty.add("");
  EXPECT_EQ(empty.finish(), ftp_entry_to_json(e));
}

TEST(FtpListing, EntryJson) {
  FtpFileEntry e{"n\"\xc3\xa9", "-rw", "o", 18446744073709551615ull, "Jan 1 00:00", "file", std::nullopt};
  EXPECT_EQ(ftp_entry_to_json(e),
            "{\"filename\":\"n\\\"\xc3\xa9\",\"access_rights\":\"-rw\",\"owner\":\"o\","
            "\"file_size\":18446744073709551615,\"modified\":\"Jan 1 00:00\",\"file_type\":\"file\",\"data\":null}");
  e.data = std::string("\x00\x09\x0a\x63\x64\xff", 6);
  EXPECT_TRUE(ftp_entry_to_json(e).ends_with("\"data\":[0,9,10,99,100,255]}"));
  e.data = std::string();
  EXPECT_TRUE(ftp_entry_to_json(e).ends_with("\"data\":[]}"));
  EXPECT_EQ(ftp_entries_to_json({}), "[]");
  e.data.reset();
  std::string one = ftp_entry_to_json(e);
  EXPECT_EQ(ftp_entries_to_json({e, e}), "[" + one + "," + one + "]");

  // Every byte value, and the text parses back to the same numbers.
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  e.data = all;
  auto parsed = panelwright::json::parse(ftp_entry_to_json(e));
  ASSERT_TRUE(parsed);
  ASSERT_EQ((*parsed)["data"].size(), 256u);
  for (int v = 0; v < 256; ++v) EXPECT_EQ((*parsed)["data"][v].get<int>(), v);
}

namespace {

// An entry's members on one line, so that a table can state all of them.
std::string members_of(const FtpFileEntry& e) {
  return e.access_rights + "|" + e.owner + "|" + std::to_string(e.file_size) + "|" + e.modified + "|" + e.filename +
         "|" + e.file_type + (e.data ? "|data" : "");
}

}  // namespace

// Listing lines byte for byte, as the servers send them (vsftpd with numeric
// owners, pyftpdlib with names) once the line end is cut, to every member of
// the entry each gives, or to nothing.
TEST(FtpListing, LineBytesToEntries) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-rw-r--r--    1 1000     1000           12 Mar 05 09:41 notes.txt",
       "-rw-r--r--|1000|12|Mar 05 09:41|notes.txt|file"},
      {"drwxr-xr-x    2 1000     1000         4096 Dec 31  2023 old", "drwxr-xr-x|1000|4096|Dec 31 2023|old|directory"},
      {"-rw-r--r--   1 user     group     1048576 Jul 14 23:59 big.bin",
       "-rw-r--r--|user|1048576|Jul 14 23:59|big.bin|file"},
      {"-rw-r--r-- 1 ftp 0 Jan 1 1970 empty", "-rw-r--r--|ftp|0|Jan 1 1970|empty|file"},
      // Runs of white space in a name become one space; a CR left over is white space.
      {"-rw-r--r-- 1 o g 3 Feb 29 12:00   two \t  words \r", "-rw-r--r--|o|3|Feb 29 12:00|two words|file"},
      {"lrwxrwxrwx 1 o g 11 Apr 1 08:00 latest -> v2/app.js", "lrwxrwxrwx|o|11|Apr 1 08:00|latest -> v2/app.js|file"},
      {"-rw-r--r-- 1 o g 5 Aug 8 08:08 caf\xc3\xa9 \xe2\x80\x8b.png",
       "-rw-r--r--|o|5|Aug 8 08:08|caf\xc3\xa9 \xe2\x80\x8b.png|file"},
      {"-rw-r--r-- 1 o g +42 Sep 9 09:09 plus", "-rw-r--r--|o|42|Sep 9 09:09|plus|file"},
      {"-rw-r--r-- 1 o 99999999999999999999 Oct 10 10:10 huge", "-rw-r--r--|o|0|Oct 10 10:10|huge|file"},
      // Eight fields are read by the eight-column positions, a group column or not.
      {"-rw-r--r-- 1 o g 3 Feb 29 12:00", "-rw-r--r--|o|0|3 Feb 29|12:00|file"},
      {"-rw-r--r-- 1 o 3 Feb 29 12:00", std::nullopt},
      {"total 24", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, members] : cases) {
    auto entry = entry_from_listing_line(line);
    EXPECT_EQ(entry ? std::optional(members_of(*entry)) : std::nullopt, members) << line;
  }
}

// A download's metadata line gives the same columns, and neither name nor type.
TEST(FtpListing, MetadataLineBytes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-rw-r--r--    1 1000     1000           12 Mar 05 09:41 notes.txt", "-rw-r--r--|1000|12|Mar 05 09:41||"},
      {"drwxr-xr-x 1 o 7 Jan 2 10:00 x y", "drwxr-xr-x|o|7|Jan 2 10:00||"},
      {"-rw-r--r-- 1 o 7 Jan 2 10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, members] : cases) {
    auto entry = metadata_from_listing_line(line);
    EXPECT_EQ(entry ? std::optional(members_of(*entry)) : std::nullopt, members) << line;
  }
}

// Entries to the exact bytes of their answers.
TEST(FtpAnswer, EntriesToAnswerBytes) {
  const FtpFileEntry file{"notes.txt", "-rw-r--r--", "1000", 12, "Mar 05 09:41", "file", std::nullopt};
  const FtpFileEntry dir{"old", "drwxr-xr-x", "o", 0, "Dec 31 2023", "directory", std::nullopt};
  const std::string file_text = R"({"filename":"notes.txt","access_rights":"-rw-r--r--","owner":"1000","file_size":12,)"
                                R"("modified":"Mar 05 09:41","file_type":"file","data":null})";
  const std::string dir_text = R"({"filename":"old","access_rights":"drwxr-xr-x","owner":"o","file_size":0,)"
                               R"("modified":"Dec 31 2023","file_type":"directory","data":null})";
  const std::pair<std::vector<FtpFileEntry>, std::string> lists[] = {
      {{}, "[]"},
      {{file}, "[" + file_text + "]"},
      {{file, dir, file}, "[" + file_text + "," + dir_text + "," + file_text + "]"},
  };
  for (const auto& [entries, text] : lists) EXPECT_EQ(ftp_entries_to_json(entries), text) << entries.size();

  const std::string head = R"({"filename":"f","access_rights":"-rw","owner":"o","file_size":18446744073709551615,)"
                           R"("modified":"Jan 1 00:00","file_type":"file","data":)";
  const std::pair<std::optional<std::string>, std::string> data[] = {
      {std::nullopt, "null}"},
      {std::string(), "[]}"},
      {std::string("\x00", 1), "[0]}"},
      {std::string("\x00\x09\x0a\x63\x64\x7f\x80\xff", 8), "[0,9,10,99,100,127,128,255]}"},
  };
  for (const auto& [bytes, tail] : data) {
    FtpFileEntry e{"f", "-rw", "o", 18446744073709551615ull, "Jan 1 00:00", "file", bytes};
    EXPECT_EQ(ftp_entry_to_json(e), head + tail) << tail;
  }

  // Texts are quoted with JSON's escapes; other bytes, "/" and non-ASCII, stay.
  FtpFileEntry quoted{"a\"b\\c/\xc3\xa9\x01\x1f\x7f", "\b\f\n\r\t", "", 1, "", "file", std::nullopt};
  EXPECT_EQ(ftp_entry_to_json(quoted),
            "{\"filename\":\"a\\\"b\\\\c/\xc3\xa9\\u0001\\u001f\x7f\",\"access_rights\":\"\\b\\f\\n\\r\\t\","
            "\"owner\":\"\",\"file_size\":1,\"modified\":\"\",\"file_type\":\"file\",\"data\":null}");
}

// The answer written piece by piece, to its exact bytes, however it was cut.
TEST(FtpAnswer, PiecesToAnswerBytes) {
  const FtpFileEntry e{"f", "-rw", "o", 3, "Jan 1 00:00", "file", std::nullopt};
  const std::string head = R"({"filename":"f","access_rights":"-rw","owner":"o","file_size":3,)"
                           R"("modified":"Jan 1 00:00","file_type":"file","data":)";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]}"},
      {{"", ""}, "[]}"},
      {{"abc"}, "[97,98,99]}"},
      {{"", std::string("\x00", 1), "", "\xff\x80"}, "[0,255,128]}"},
      {{"\x01", "\x02", "\x03", "\x04"}, "[1,2,3,4]}"},
  };
  for (const auto& [pieces, tail] : cases) {
    FtpEntryJsonWriter writer(e, 3);
    for (const auto& piece : pieces) writer.add(piece);
    EXPECT_EQ(writer.finish(), head + tail) << tail;
  }
}

// What the prefaulting relies on: a piece that `fits` is written without
// moving the text, whatever the room first reserved and the bytes' widths.
TEST(FtpAnswer, PieceThatFitsKeepsTheText) {
  const FtpFileEntry e{"f", "-rw", "o", 0, "", "file", std::nullopt};
  for (char byte : {'\x00', '\x63', '\xff'}) {
    for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{4096}}) {
      FtpEntryJsonWriter writer(e, expected);
      std::size_t fitted = 0;
      for (std::size_t piece : {1u, 7u, 100u, 333u, 1000u, 4096u}) {
        const std::string bytes(piece, byte);
        const bool fits = writer.fits(bytes.size());
        const char* before = writer.text().data();
        writer.add(bytes);
        if (fits) {
          EXPECT_EQ(writer.text().data(), before) << int(byte) << " " << expected << " " << piece;
          ++fitted;
        }
      }
      if (expected == 4096) {
        EXPECT_GT(fitted, 0u) << int(byte);
      }
    }
  }
}

// A download as large as its listing said fits in the room reserved for it at
// first, whatever its bytes: the text never moves, even on the last piece of
// bytes that each take four characters.
TEST(FtpAnswer, ExactSizeFitsTheFirstRoom) {
  const FtpFileEntry e{"f", "-rw", "o", 0, "", "file", std::nullopt};
  for (char byte : {'\x00', '\x63', '\x64', '\xff'}) {
    FtpEntryJsonWriter writer(e, 1000);
    const char* first = writer.text().data();
    for (std::size_t piece : {1u, 99u, 400u, 500u}) {
      EXPECT_TRUE(writer.fits(piece)) << int(byte) << " " << piece;
      writer.add(std::string(piece, byte));
      EXPECT_EQ(writer.text().data(), first) << int(byte) << " " << piece;
    }
  }
}
