// Makes the application trees that scripts/bench packs and unpacks, the same
// bytes on every run:
//
//   make_tree app   <folder>  about 400 MB in about 2,000 files: text and JSON
//                             of 1-8 KB, library-like binaries of 0.05-1 MB
//                             that compress 2.5-3 times, four 30 MB assets of
//                             which two do not compress at all
//   make_tree small <folder>  20,000 text and JSON files of 1-8 KB
//   make_tree huge  <folder>  one log-like file of 1.1 GiB that compresses
//                             about fiftyfold
//
// Each tree lies under <folder>/veldrin, as in a real package.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "host/host.h"

namespace {

constexpr char kProgram[] = "make_tree";

using bench::Random;

// Made-up words, some far more frequent than others, as in real text.
class Words {
 public:
  explicit Words(Random& rng) {
    for (int i = 0; i < 600; ++i) {
      std::string w;
      const std::size_t len = rng.Between(2, 10);
      for (std::size_t k = 0; k < len; ++k) w += static_cast<char>('a' + rng.Below(26));
      words_.push_back(w);
    }
  }
  const std::string& Pick(Random& rng) const {
    // The lower of two draws favours the first words.
    const std::size_t a = rng.Below(words_.size()), b = rng.Below(words_.size());
    return words_[a < b ? a : b];
  }

 private:
  std::vector<std::string> words_;
};

std::string Text(Random& rng, const Words& words, std::size_t size) {
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) {
    const std::size_t n = rng.Between(4, 14);
    for (std::size_t i = 0; i < n; ++i) {
      s += words.Pick(rng);
      s += i + 1 < n ? ' ' : '.';
    }
    s += rng.Below(4) == 0 ? "\n\n" : " ";
  }
  s.resize(size);
  return s;
}

std::string Json(Random& rng, const Words& words, std::size_t size) {
  std::string s = "{\n  \"items\": [\n";
  while (s.size() < size) {
    s += "    {\"id\": " + std::to_string(rng.Below(100000)) + ", \"name\": \"" + words.Pick(rng) +
         "\", \"enabled\": " + (rng.Below(2) ? "true" : "false") +
         ", \"weight\": " + std::to_string(rng.Below(1000)) + "." + std::to_string(rng.Below(100)) +
         ", \"tags\": [\"" + words.Pick(rng) + "\", \"" + words.Pick(rng) + "\"]},\n";
  }
  s.resize(size);
  return s;
}

// Machine-code-like bytes: recurring instruction patterns among operands
// that hardly repeat; deflate shrinks it about 2.5-3 times.
class Code {
 public:
  explicit Code(Random& rng) {
    for (int i = 0; i < 512; ++i) snippets_.push_back(bench::RandomBytes(rng, rng.Between(2, 9)));
  }
  std::string Make(Random& rng, std::size_t size) const {
    std::string s;
    s.reserve(size + 16);
    while (s.size() < size) {
      const std::size_t a = rng.Below(snippets_.size()), b = rng.Below(snippets_.size());
      s += snippets_[a < b ? a : b];
      if (rng.Below(12) == 0) s += bench::RandomBytes(rng, 1);
    }
    s.resize(size);
    return s;
  }

 private:
  std::vector<std::string> snippets_;
};

// Texture-like bytes: smooth runs with noise; compresses about twice.
std::string Smooth(Random& rng, std::size_t size) {
  std::string s(size, '\0');
  unsigned v = 128;
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 4 == 0) v = (v + static_cast<unsigned>(rng.Below(7)) + 253) & 0xff;
    s[i] = static_cast<char>(v + (i % 4 == 3 ? rng.Below(4) : 0));
  }
  return s;
}

void Put(const std::string& root, const std::string& name, const std::string& data) {
  const std::string path = root + "/veldrin/" + name;
  bench::Check(kProgram, host::MkdirAll(base::Dir(path, host::kStyle), 0755));
  bench::Check(kProgram, host::WriteFile(path, data, 0644));
}

void App(const std::string& root) {
  Random rng(20261216);
  const Words words(rng);
  const Code code(rng);
  static constexpr std::string_view kLocales[] = {"de", "en", "es", "fr", "it", "ja",
                                                  "ko", "nl", "pl", "pt", "ru", "zh"};
  for (int i = 0; i < 1500; ++i) {
    const std::size_t size = rng.Between(1024, 8192);
    const std::string locale(kLocales[i % std::size(kLocales)]);
    if (i % 3 == 0)
      Put(root, "resources/locale/" + locale + "/strings" + std::to_string(i) + ".json",
          Json(rng, words, size));
    else if (i % 3 == 1)
      Put(root,
          "resources/ui/panel" + std::to_string(i % 40) + "/layout" + std::to_string(i) + ".json",
          Json(rng, words, size));
    else
      Put(root, "docs/section" + std::to_string(i % 25) + "/page" + std::to_string(i) + ".txt",
          Text(rng, words, size));
  }
  Put(root, "bin/core.bin", code.Make(rng, 8u << 20));
  for (int i = 0; i < 480; ++i) {
    const std::size_t size = rng.Between(50 * 1024, 1024 * 1024);
    const std::string name =
        i < 40 ? "lib" + std::to_string(i) + ".dll"
               : "plugins/plugin" + std::to_string(i % 60) + "/module" + std::to_string(i) + ".dll";
    Put(root, name, code.Make(rng, size));
  }
  for (int i = 0; i < 4; ++i) {
    const std::size_t size = 30u << 20;
    Put(root, "assets/pack" + std::to_string(i) + ".pak",
        i < 2 ? bench::RandomBytes(rng, size) : Smooth(rng, size));
  }
}

void Small(const std::string& root) {
  Random rng(20261217);
  const Words words(rng);
  for (int i = 0; i < 20000; ++i) {
    const std::size_t size = rng.Between(1024, 8192);
    const std::string dir =
        "data/group" + std::to_string(i % 20) + "/set" + std::to_string(i % 200);
    if (i % 2)
      Put(root, dir + "/record" + std::to_string(i) + ".json", Json(rng, words, size));
    else
      Put(root, dir + "/note" + std::to_string(i) + ".txt", Text(rng, words, size));
  }
}

// A log of 1.1 GiB, written in pieces so that it is never held whole: a few
// messages that recur with counters in them.
void Huge(const std::string& root) {
  Random rng(20261218);
  static constexpr std::string_view kMessages[] = {
      "INFO worker: request served", "INFO cache: entry refreshed",
      "DEBUG scheduler: tick",       "WARN network: retrying connection",
      "INFO session: heartbeat",     "DEBUG renderer: frame presented"};
  constexpr std::uint64_t kSize = 1100ull << 20;
  const std::string path = root + "/veldrin/logs/session.log";
  bench::Check(kProgram, host::MkdirAll(base::Dir(path, host::kStyle), 0755));
  host::OutputFile out;
  bench::Check(kProgram, out.Create(path, 0644));
  std::uint64_t written = 0;
  std::uint64_t line = 0;
  while (written < kSize) {
    std::string piece;
    while (piece.size() < (4u << 20)) {
      piece += "2026/12/16 03:" + std::to_string(10 + line / 60000 % 50) + ":" +
               std::to_string(10 + line / 1000 % 50) + " " +
               std::string(kMessages[line % 3 == 0 ? rng.Below(std::size(kMessages)) : 0]) +
               " in " + std::to_string(rng.Below(4)) + " ms\n";
      ++line;
    }
    if (piece.size() > kSize - written) piece.resize(kSize - written);
    bench::Check(kProgram, out.Write(piece.data(), piece.size()));
    written += piece.size();
  }
  bench::Check(kProgram, out.Close());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) bench::Die(kProgram, "usage: make_tree app|small|huge <folder>");
  const std::string kind = argv[1];
  const std::string root = argv[2];
  if (kind == "app") {
    App(root);
  } else if (kind == "small") {
    Small(root);
  } else if (kind == "huge") {
    Huge(root);
  } else {
    bench::Die(kProgram, "unknown kind " + kind);
  }
  return 0;
}
