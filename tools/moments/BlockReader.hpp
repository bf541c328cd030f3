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
  double value = 0;
  std::uint8_t y = 0, cell = 0;
  std::uint8_t flags = 0;
  Row::Drop drop = Row::keep;
  std::uint32_t kept = 0;  // kept rows before this one in the block: where its covariates are
};

struct Block {
  std::string bytes;  // the header line in front for all but the first block
  std::vector<Packed> rows;
  std::vector<double> weights;                              // of each row, with a weight column only
  std::vector<std::pair<long long, long long>> years_ages;  // of each row, with --age-from-first only
  std::string text;                                      // ids, factor levels
  std::vector<double> controls;                          // of kept rows, in row order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;  // of kept rows: place and length in text
  ReadCounts ranges;                                     // years and ages seen
  std::uint64_t end_line = 0;                            // the scanner's line after the block
  std::uint64_t row_base = 0;                            // rows of the blocks before
  std::vector<std::vector<std::uint32_t>> by_shard;      // the rows each assembler takes
  char sep = 0;
  bool first = false, parsed = false, ok = false;
};

// The assembler a row goes to: rows of one id (and all rows without one) to the same.
inline std::size_t shard_of(const Packed& p, std::size_t shards) {
  return (p.flags & Packed::id_ok) ? static_cast<std::size_t>((p.id_hash >> 40) % shards) : 0;
}

// Lines of a block after the first are numbered from here (the header is line 1).
inline constexpr std::uint64_t block_first_line = 2;

// Appends s to the block's text; its place there.
std::uint32_t keep_text(std::string& text, std::string_view s) {
  if (text.size() + s.size() > UINT32_MAX) throw std::bad_alloc();  // a block of lines over 4 GB: read serially
  const auto at = static_cast<std::uint32_t>(text.size());
  text.append(s);
  return at;
}

void parse_block(Block& b, const PanelOptions& opt, const std::string& name, std::size_t shards) {
  try {
    MemorySource src(b.bytes);
    Converter conv(opt, name);
    const std::size_t nc = opt.controls.size(), nf = opt.factors.size();
    const bool weighted = conv.weighted();
    b.sep = scan_csv(
        src, opt, name, conv,
        [&](const Row& r, Location) {
          Packed p;
          p.id_at = keep_text(b.text, r.id);
          p.id_len = static_cast<std::uint32_t>(r.id.size());
          p.id_hash = IdIndex::hash(r.id);
          if (opt.age_from_first) b.years_ages.emplace_back(r.year, r.age);
          p.value = r.value;
          if (weighted) b.weights.push_back(r.weight);
          p.y = static_cast<std::uint8_t>(r.y);  // 0..23
          p.cell = static_cast<std::uint8_t>(r.cell);  // 0..36
          p.flags = static_cast<std::uint8_t>((r.id_ok ? Packed::id_ok : 0) | (r.id_text ? Packed::id_text : 0) |
                                              (r.year_ok ? Packed::year_ok : 0) | (r.age_ok ? Packed::age_ok : 0) |
                                              (r.declared ? Packed::declared : 0) | (r.rounded ? Packed::rounded : 0) |
                                              (r.floored ? Packed::floored : 0));
          p.drop = r.drop;
          p.kept = static_cast<std::uint32_t>(nc ? b.controls.size() / nc : b.levels.size() / std::max<std::size_t>(nf, 1));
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
    b.by_shard.assign(shards, {});
    for (std::size_t i = 0; i < b.rows.size(); ++i) b.by_shard[shard_of(b.rows[i], shards)].push_back(static_cast<std::uint32_t>(i));
    b.ok = true;
    std::string().swap(b.bytes);  // the rows hold what they need; the text goes back now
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

// Each kind of thread waits on its own signal: the reader for room, workers for blocks
// to parse, this thread for the next block in order, assemblers for blocks dispatched.
struct Signals {
  std::condition_variable room, work, next, dispatched;
  void all() {
    room.notify_all();
    work.notify_all();
    next.notify_all();
    dispatched.notify_all();
  }
};

inline void stop_all(std::mutex& m, Signals& cv, bool& stop) {
  std::lock_guard lock(m);
  stop = true;
  cv.all();
}
inline void join_all(std::thread& reader, std::vector<std::thread>& team) {
  reader.join();
  for (auto& t : team) t.join();
}

// Reads src in blocks of about block_bytes, parsing on `threads` workers, and hands the
// rows to `shards` assemblers on threads of their own, each in file order:
// add(shard, row, hash of its id, the row's number in the file from 0), with
// hint_index(shard, hash), hint_household(shard, hash, y) and hint_id(shard, hash) for
// its rows 16, 8 and 4 ahead. conv
// takes the blocks' years and ages. Returns abandoned when the caller must read serially
// (rows may have been added: it starts again with fresh assemblers). The serial read's
// diagnostic propagates, after every thread stopped.
template <class HintIndex, class HintHousehold, class HintId, class Add>
Outcome scan(ByteSource& src, const PanelOptions& opt, const std::string& name, std::size_t block_bytes, int threads,
             std::size_t shards, Converter& conv, char* sep_out, HintIndex&& hint_index, HintHousehold&& hint_household,
             HintId&& hint_id, Add&& add) {
  std::mutex m;
  Signals cv;
  std::size_t live = 0;  // blocks read and not yet freed
  const std::size_t max_blocks = static_cast<std::size_t>(threads) + shards + 2;  // bounds the memory in flight
  // Freed by whichever thread lets go last, never under the lock.
  const auto release = [&](Block* b) {
    delete b;
    std::lock_guard lock(m);
    --live;
    cv.room.notify_one();
  };
  using BlockPtr = std::shared_ptr<Block>;
  std::deque<BlockPtr> blocks;  // read, in file order, until dispatched
  std::size_t handed = 0;       // blocks handed to workers, from the front
  std::vector<std::deque<BlockPtr>> queues(shards);  // dispatched, for each assembler
  bool reading_done = false, dispatch_done = false, stop = false, abandon = false;
  std::exception_ptr failure;  // of the reading or an assembling thread

  auto reader = [&] {
    try {
      std::string header, carry;
      bool first = true;
      for (;;) {
        {
          std::unique_lock lock(m);
          cv.room.wait(lock, [&] { return stop || live < max_blocks; });
          if (stop) return;
          ++live;
        }
        BlockPtr b(new Block, release);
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
              b.reset();
              std::lock_guard lock(m);
              abandon = stop = true;
              cv.all();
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
        cv.work.notify_one();
      }
    } catch (...) {
      std::lock_guard lock(m);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
    std::lock_guard lock(m);
    reading_done = true;
    cv.all();
  };

  auto worker = [&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.work.wait(lock, [&] { return stop || handed < blocks.size() || reading_done; });
      if (stop || handed >= blocks.size()) return;
      Block* b = blocks[handed++].get();
      lock.unlock();
      parse_block(*b, opt, name, shards);
      lock.lock();
      b->parsed = true;
      cv.next.notify_one();
    }
  };

  const std::size_t nc = opt.controls.size(), nf = opt.factors.size();
  const bool weighted = conv.weighted();
  auto assembler = [&](std::size_t shard) {
    try {
      Row r;
      r.controls.resize(nc);
      r.factors.resize(nf);
      for (;;) {
        BlockPtr b;
        {
          std::unique_lock lock(m);
          cv.dispatched.wait(lock, [&] { return stop || !queues[shard].empty() || dispatch_done; });
          if (stop || queues[shard].empty()) return;
          b = std::move(queues[shard].front());
          queues[shard].pop_front();
        }
        const std::vector<std::uint32_t>& mine = b->by_shard[shard];
        const std::size_t n = mine.size();
        for (std::size_t k = 0; k < n; ++k) {
          // Households of rows 16 and 8 ahead fetched ahead (see PanelAssembler::prefetch_index).
          if (k + 16 < n) hint_index(shard, b->rows[mine[k + 16]].id_hash);
          if (k + 8 < n) hint_household(shard, b->rows[mine[k + 8]].id_hash, b->rows[mine[k + 8]].y);
          if (k + 4 < n) hint_id(shard, b->rows[mine[k + 4]].id_hash);
          const Packed& p = b->rows[mine[k]];
          r.id = std::string_view(b->text.data() + p.id_at, p.id_len);
          r.id_ok = p.flags & Packed::id_ok;
          r.id_text = p.flags & Packed::id_text;
          r.id_numeric = false;  // a CSV id is text until its household is new
          r.id_num = 0;
          if (opt.age_from_first) {
            r.year = b->years_ages[mine[k]].first;
            r.age = b->years_ages[mine[k]].second;
          }
          r.year_ok = p.flags & Packed::year_ok;
          r.age_ok = p.flags & Packed::age_ok;
          r.y = p.y;
          r.cell = p.cell;
          r.value = p.value;
          r.weight = weighted ? b->weights[mine[k]] : 1.0;
          r.declared = p.flags & Packed::declared;
          r.rounded = p.flags & Packed::rounded;
          r.floored = p.flags & Packed::floored;
          r.drop = p.drop;
          if (p.drop == Row::keep) {
            for (std::size_t j = 0; j < nc; ++j) r.controls[j] = b->controls[std::size_t{p.kept} * nc + j];
            for (std::size_t j = 0; j < nf; ++j) {
              const auto& l = b->levels[std::size_t{p.kept} * nf + j];
              r.factors[j] = std::string_view(b->text.data() + l.first, l.second);
            }
          }
          add(shard, r, p.id_hash, b->row_base + mine[k]);
        }
      }
    } catch (...) {
      std::lock_guard lock(m);
      if (!failure) failure = std::current_exception();
      stop = true;
      cv.all();
    }
  };

  std::thread read_thread(reader);
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back(worker);
  for (std::size_t s = 0; s < shards; ++s) team.emplace_back(assembler, s);

  // This thread takes the blocks in file order, numbers their lines and rows, and hands
  // them on.
  Outcome outcome = Outcome::read;
  bool halt = true;
  try {
    std::uint64_t next_line = 0;  // the file's line number of the next block's first line
    std::uint64_t rows = 0;
    bool any = false;
    for (;;) {
      BlockPtr b;
      {
        std::unique_lock lock(m);
        cv.next.wait(lock, [&] {
          return abandon || stop || (!blocks.empty() && blocks.front()->parsed) || (reading_done && blocks.empty());
        });
        if (abandon) {
          outcome = Outcome::abandoned;
          break;
        }
        if (stop) break;  // a failure
        if (blocks.empty()) {
          if (!any) outcome = Outcome::abandoned;  // an empty file: the serial read names it
          else halt = false;
          break;
        }
        b = std::move(blocks.front());
        blocks.pop_front();
        --handed;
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
      b->row_base = rows;
      rows += b->rows.size();
      std::lock_guard lock(m);
      for (auto& q : queues) q.push_back(b);
      cv.dispatched.notify_all();
    }
  } catch (...) {
    stop_all(m, cv, stop);
    join_all(read_thread, team);
    throw;
  }
  if (halt) {
    stop_all(m, cv, stop);
  } else {
    std::lock_guard lock(m);
    dispatch_done = true;
    cv.all();
  }
  join_all(read_thread, team);
  if (failure) std::rethrow_exception(failure);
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
inline constexpr std::size_t default_block = std::size_t{1} << 19;
inline constexpr int default_threads = 8;
inline constexpr int max_shards = 4;  // assemblers beside the workers

}  // namespace block_csv
}  // namespace
}  // namespace hhinc::moments
