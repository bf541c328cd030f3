#pragma once
// A plain CSV file parsed in blocks on several threads, for PanelReader.cpp (included
// there after its scanner, converter and assembler, whose types it takes as they are).
//
// One thread reads the bytes (hashing them as they pass) and cuts them after line ends
// into blocks. Workers scan each block with the serial scanner, the header line in front
// of every block after the first, and keep its rows packed, their texts copied out of
// the scanner's buffer. The assembling thread takes the blocks in file order, numbers
// their lines from the blocks before, and hands the rows to the assembler as the serial
// read would.
//
// A block that fails is scanned again on the assembling thread with its lines numbered
// as in the file: the blocks before it read cleanly, so it starts on a record and its
// first failure is the serial read's. Only an unclosed quote can be the cut's doing (a
// quoted field across a line end); then, as for a header the cut cannot copy, the read
// is abandoned and the caller reads the file serially.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hhinc::moments {
namespace {
namespace block_csv {

// A row as the assembler needs it, its id and factor levels in the block's text.
struct Packed {
  enum : std::uint8_t { id_ok = 1, id_text = 2, year_ok = 4, age_ok = 8, declared = 16, rounded = 32, floored = 64 };
  std::uint32_t id_at = 0, id_len = 0;
  std::uint64_t id_hash = 0;  // IdIndex::hash of the id, found here on the worker
  long long year = 0, age = 0;
  double value = 0, weight = 1;
  std::uint8_t y = 0, cell = 0;
  std::uint8_t flags = 0;
  Row::Drop drop = Row::keep;
};

struct Block {
  std::string bytes;  // the header line in front for all but the first block
  std::vector<Packed> rows;
  std::string text;                                      // ids, factor levels
  std::vector<double> controls;                          // of kept rows, in row order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;  // of kept rows: place and length in text
  ReadCounts ranges;                                     // years and ages seen
  std::uint64_t end_line = 0;                            // the scanner's line after the block
  char sep = 0;
  bool first = false, parsed = false, ok = false;
};

// Lines of a block after the first are numbered from here (the header is line 1).
inline constexpr std::uint64_t block_first_line = 2;

// Appends s to the block's text; its place there.
std::uint32_t keep_text(std::string& text, std::string_view s) {
  if (text.size() + s.size() > UINT32_MAX) throw std::bad_alloc();  // a block of lines over 4 GB: read serially
  const auto at = static_cast<std::uint32_t>(text.size());
  text.append(s);
  return at;
}

void parse_block(Block& b, const PanelOptions& opt, const std::string& name) {
  try {
    MemorySource src(b.bytes);
    Converter conv(opt, name);
    const std::size_t nc = opt.controls.size(), nf = opt.factors.size();
    b.sep = scan_csv(
        src, opt, name, conv,
        [&](const Row& r, Location) {
          Packed p;
          p.id_at = keep_text(b.text, r.id);
          p.id_len = static_cast<std::uint32_t>(r.id.size());
          p.id_hash = IdIndex::hash(r.id);
          p.year = r.year;
          p.age = r.age;
          p.value = r.value;
          p.weight = r.weight;
          p.y = static_cast<std::uint8_t>(r.y);  // 0..23
          p.cell = static_cast<std::uint8_t>(r.cell);  // 0..36
          p.flags = static_cast<std::uint8_t>((r.id_ok ? Packed::id_ok : 0) | (r.id_text ? Packed::id_text : 0) |
                                              (r.year_ok ? Packed::year_ok : 0) | (r.age_ok ? Packed::age_ok : 0) |
                                              (r.declared ? Packed::declared : 0) | (r.rounded ? Packed::rounded : 0) |
                                              (r.floored ? Packed::floored : 0));
          p.drop = r.drop;
          b.rows.push_back(p);
          // A dropped row's covariates may be stale views: only kept rows carry them.
          if (r.drop != Row::keep) return;
          for (std::size_t j = 0; j < nc; ++j) b.controls.push_back(r.controls[j]);
          for (std::size_t j = 0; j < nf; ++j) {
            b.levels.emplace_back(keep_text(b.text, r.factors[j]), static_cast<std::uint32_t>(r.factors[j].size()));
          }
        },
        b.first ? 0 : block_first_line, &b.end_line);
    b.ranges = conv.ranges();
    b.ok = true;
  } catch (...) {
    b.ok = false;  // scanned again, in order, for the diagnostic
  }
}

// Reads every byte of src into buf (up to n), however the source hands them out.
std::size_t read_full(ByteSource& src, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t k = src.read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// The header line a block after the first gets in front: from after a BOM to the first
// line end, when the serial scanner would take exactly that line as the header (not
// blank, no quote, no carriage return but one before the line feed). Else empty.
std::string header_line(const std::string& t, std::size_t eol) {
  const std::size_t from = t.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::string_view line(t.data() + from, eol + 1 - from);
  const std::size_t cr = line.find('\r');
  if (cr != std::string_view::npos && cr + 2 != line.size()) return {};
  if (line.find('"') != std::string_view::npos) return {};
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  return std::string(line);
}

enum class Outcome { read, abandoned };

// Reads src in blocks of about block_bytes, parsing on `threads` workers, and feeds
// `add(row, hash of its id)` in file order (hint_index(hash) and hint_household(hash, y)
// for rows ahead); conv takes the blocks' years and ages. Returns abandoned
// when the caller must read serially (rows may have been added: it starts again with a
// fresh assembler). The serial read's diagnostic propagates, after every thread stopped.
template <class HintIndex, class HintHousehold, class Add>
Outcome scan(ByteSource& src, const PanelOptions& opt, const std::string& name, std::size_t block_bytes, int threads,
             Converter& conv, char* sep_out, HintIndex&& hint_index, HintHousehold&& hint_household, Add&& add) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Block>> blocks;  // read, in file order
  std::size_t handed = 0;                     // blocks handed to workers, from the front
  bool reading_done = false, stop = false, abandon = false;
  std::exception_ptr read_failure;
  const std::size_t max_blocks = static_cast<std::size_t>(threads) + 2;  // bounds the memory in flight

  auto reader = [&] {
    try {
      std::string header, carry;
      bool first = true;
      for (;;) {
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return stop || blocks.size() < max_blocks; });
          if (stop) return;
        }
        auto b = std::make_unique<Block>();
        std::string& t = b->bytes;
        t.reserve(header.size() + carry.size() + block_bytes);
        if (!first) t = header;
        const std::size_t from = t.size();
        t += carry;
        carry.clear();
        const std::size_t before = t.size();
        t.resize(before + block_bytes);
        const std::size_t got = read_full(src, t.data() + before, block_bytes);
        t.resize(before + got);
        if (got == 0) {
          if (t.size() == from) break;  // nothing left
        } else {
          if (first && header.empty()) {
            const std::size_t eol = t.find('\n');
            if (eol == std::string::npos) {
              carry = std::move(t);  // the header line is not whole yet
              continue;
            }
            header = header_line(t, eol);
            if (header.empty()) {
              std::lock_guard lock(m);
              abandon = stop = true;
              cv.notify_all();
              return;
            }
          }
          const std::size_t cut = t.rfind('\n');
          if (cut == std::string::npos || cut < from) {
            carry.assign(t, from, std::string::npos);  // no whole line yet
            continue;
          }
          carry.assign(t, cut + 1, std::string::npos);
          t.resize(cut + 1);
        }
        b->first = first;
        first = false;
        // Room for rows of 28 bytes or more made here: what a worker allocates stays in
        // its own heap once the block is freed.
        b->rows.reserve(t.size() / 28 + 16);
        b->text.reserve(t.size() / 4);
        std::lock_guard lock(m);
        blocks.push_back(std::move(b));
        cv.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(m);
      read_failure = std::current_exception();
    }
    std::lock_guard lock(m);
    reading_done = true;
    cv.notify_all();
  };

  auto worker = [&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || handed < blocks.size() || reading_done; });
      if (stop || handed >= blocks.size()) return;
      Block* b = blocks[handed++].get();
      lock.unlock();
      parse_block(*b, opt, name);
      lock.lock();
      b->parsed = true;
      cv.notify_all();
    }
  };

  std::thread read_thread(reader);
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back(worker);
  const auto finish = [&] {
    {
      std::lock_guard lock(m);
      stop = true;
      cv.notify_all();
    }
    read_thread.join();
    for (auto& t : team) t.join();
  };

  // This thread assembles, block by block in file order.
  Outcome outcome = Outcome::read;
  try {
    const std::size_t nc = opt.controls.size(), nf = opt.factors.size();
    Row r;
    r.controls.resize(nc);
    r.factors.resize(nf);
    std::uint64_t next_line = 0;  // the file's line number of the next block's first line
    bool any = false;
    for (;;) {
      std::unique_ptr<Block> b;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] {
          return abandon || read_failure || (!blocks.empty() && blocks.front()->parsed) || (reading_done && blocks.empty());
        });
        if (abandon) {
          outcome = Outcome::abandoned;
          break;
        }
        if (read_failure) break;
        if (blocks.empty()) {
          if (!any) outcome = Outcome::abandoned;  // an empty file: the serial read names it
          break;
        }
        b = std::move(blocks.front());
        blocks.pop_front();
        --handed;
        cv.notify_all();
      }
      if (!b->ok) {
        // The block again, its lines numbered as the file's, for the serial diagnostic.
        try {
          MemorySource again(b->bytes);
          Converter c(opt, name);
          scan_csv(again, opt, name, c, [](const Row&, Location) {}, b->first ? 0 : next_line);
        } catch (const UnclosedQuote&) {
          outcome = Outcome::abandoned;  // perhaps the cut's: the serial read tells
          break;
        }
        outcome = Outcome::abandoned;  // it failed for want of memory: the serial read says so
        break;
      }
      any = true;
      if (b->first) *sep_out = b->sep;
      next_line = b->first ? b->end_line : next_line + (b->end_line - block_first_line);
      conv.take_ranges(b->ranges);
      const double* control = b->controls.data();
      const auto* level = b->levels.data();
      const std::size_t nrows = b->rows.size();
      for (std::size_t i = 0; i < nrows; ++i) {
        // Households of rows 16 and 8 ahead fetched ahead (see PanelAssembler::prefetch_index).
        if (i + 16 < nrows) hint_index(b->rows[i + 16].id_hash);
        if (i + 8 < nrows) hint_household(b->rows[i + 8].id_hash, b->rows[i + 8].y);
        const Packed& p = b->rows[i];
        r.id = std::string_view(b->text.data() + p.id_at, p.id_len);
        r.id_ok = p.flags & Packed::id_ok;
        r.id_text = p.flags & Packed::id_text;
        r.id_numeric = false;  // a CSV id is text until its household is new
        r.id_num = 0;
        r.year = p.year;
        r.age = p.age;
        r.year_ok = p.flags & Packed::year_ok;
        r.age_ok = p.flags & Packed::age_ok;
        r.y = p.y;
        r.cell = p.cell;
        r.value = p.value;
        r.weight = p.weight;
        r.declared = p.flags & Packed::declared;
        r.rounded = p.flags & Packed::rounded;
        r.floored = p.flags & Packed::floored;
        r.drop = p.drop;
        if (p.drop == Row::keep) {
          for (std::size_t j = 0; j < nc; ++j) r.controls[j] = *control++;
          for (std::size_t j = 0; j < nf; ++j, ++level) r.factors[j] = std::string_view(b->text.data() + level->first, level->second);
        }
        add(r, p.id_hash);
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (read_failure) std::rethrow_exception(read_failure);
  return outcome;
}

// How a read is cut: plain CSV files of at least from_bytes are read in blocks of
// default_block on up to default_threads threads; tests give block_bytes and threads to
// cut small texts too.
struct Tuning {
  std::size_t block_bytes = 0;
  int threads = 0;
};
inline constexpr std::size_t from_bytes = std::size_t{32} << 20;
inline constexpr std::size_t default_block = std::size_t{1} << 20;
inline constexpr int default_threads = 8;  // beyond this the assembling thread is the limit

}  // namespace block_csv
}  // namespace
}  // namespace hhinc::moments
