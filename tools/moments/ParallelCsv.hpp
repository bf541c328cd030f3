#pragma once
// A plain CSV file read on several threads, for PanelReader.cpp (included there after
// its scanner, converter and assembler, whose types it takes as they are).
//
// The file is cut after line ends into blocks; every block after the first is parsed by
// the serial scanner with the header line put in front of it, so the rows it gives are
// those the serial reader gives for the same lines. Rows reach the assembler block by
// block in file order. A cut inside a quoted field leaves the block before it with an
// unclosed quote; that, or any other error in any block, abandons the parallel read, and
// the caller reads the file again serially, which gives the same panel or the same
// diagnostic as ever. So this path only ever changes the time a read takes.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hhinc::moments {
namespace {
namespace parallel_csv {

// One block: its bytes (the header line in front for all but the first), then the rows
// the scan gave, with their ids' text kept aside.
struct Block {
  std::string bytes;
  std::vector<Row> rows;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> id_at;  // into ids
  std::string ids;
  char sep = 0;
  bool parsed = false, ok = false;
};

void parse_block(Block& b, const PanelOptions& opt, const std::string& name) {
  try {
    MemorySource src(b.bytes);
    Converter conv(opt, name);

    b.sep = scan_csv(src, opt, name, conv, [&](const Row& r, Location) {
      b.id_at.emplace_back(static_cast<std::uint32_t>(b.ids.size()), static_cast<std::uint32_t>(r.id.size()));
      b.ids.append(r.id);
      b.rows.push_back(r);
    });
    b.ok = true;
  } catch (...) {
    b.ok = false;  // the serial read gives the diagnostic
  }
}

// Reads bytes [0, size) by `read(buf, n)` (which also hashes them), in blocks of about
// block_bytes, parsing on `threads` threads and feeding `add(row)` in file order. Returns
// the separator, or 0 when the parallel read was abandoned (rows may have been added:
// the caller starts again with a fresh assembler). Exceptions from add (a household
// twice in a year) propagate, after every thread has stopped.
template <class Read, class Add>
char scan(Read&& read, const PanelOptions& options, const std::string& name, std::size_t block_bytes, int threads,
          Add&& add) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Block>> blocks;  // read, in file order; parsed ones keep their place
  std::size_t queued = 0;                     // blocks handed to the workers, from the front
  bool reading_done = false, stop = false;
  std::exception_ptr read_failure;
  const std::size_t max_blocks = static_cast<std::size_t>(threads + 2);  // bounds the memory in flight
  PanelOptions opt = options;

  // The reader: blocks cut after their last line end; the header line (up to the first
  // line end) goes in front of every block after the first. A header with a quote could
  // span lines: then nothing is cut.
  std::string header, carry;
  bool first = true;
  auto reader = [&] {
    try {
      for (;;) {
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return stop || blocks.size() < max_blocks; });
          if (stop) return;
        }
        // The block's text: the header line, the partial line the last block left, and
        // what the source gives next, read in place.
        auto b = std::make_unique<Block>();
        std::string& t = b->bytes;
        t.reserve(header.size() + carry.size() + block_bytes);
        if (!first) t = header;
        const std::size_t from = t.size();
        t += carry;
        const std::size_t before = t.size();
        t.resize(before + block_bytes);
        const std::size_t got = read(t.data() + before, block_bytes);
        t.resize(before + got);
        carry.clear();
        if (got == 0) {
          if (t.size() == from) break;  // nothing left
        } else {
          if (first && header.empty()) {
            const std::size_t eol = t.find('\n');
            if (eol == std::string::npos) {
              carry = std::move(t);  // the header line is not whole yet
              continue;
            }
            if (t.find('"') < eol) {
              std::lock_guard lock(m);
              stop = true;  // a quoted header: read serially
              cv.notify_all();
              return;
            }
            header = t.substr(0, eol + 1);
          }
          const std::size_t cut = t.rfind('\n');
          if (cut == std::string::npos || cut < from || (first && cut < header.size())) {
            carry.assign(t, from, std::string::npos);  // no whole line yet
            continue;
          }
          carry.assign(t, cut + 1, std::string::npos);
          t.resize(cut + 1);
        }
        first = false;
        // Room for rows of 24 bytes or more, made here: memory a worker allocates stays
        // in that thread's heap after the block is freed (about 100 MB over 8 threads).
        b->rows.reserve(t.size() / 24 + 16);
        b->id_at.reserve(b->rows.capacity());
        b->ids.reserve(t.size() / 4);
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

  // Workers parse blocks in the order they were read. Blocks after the first take the
  // first block's separator, which the header fixed.
  char sep = 0;
  bool have_sep = false, first_handed = false;
  const auto can_take = [&] { return queued < blocks.size() && (have_sep || !first_handed); };
  auto worker = [&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || can_take() || (reading_done && queued >= blocks.size()); });
      if (stop || !can_take()) return;
      Block* b = blocks[queued++].get();
      const bool is_first = !first_handed;
      first_handed = true;
      PanelOptions o = opt;
      if (!is_first) o.sep = sep;
      lock.unlock();
      parse_block(*b, o, name);
      lock.lock();
      if (is_first) {
        sep = b->sep;
        have_sep = true;
      }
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
  char result = 0;
  try {
    for (bool any = false;;) {
      std::unique_ptr<Block> b;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] {
          return stop || read_failure || (!blocks.empty() && blocks.front()->parsed) ||
                 (reading_done && blocks.empty());
        });
        if (stop || read_failure) break;
        if (blocks.empty()) {
          result = any ? sep : 0;
          break;
        }
        b = std::move(blocks.front());
        blocks.pop_front();
        --queued;
        cv.notify_all();
      }
      if (!b->ok) break;
      any = true;
      for (std::size_t i = 0; i < b->rows.size(); ++i) {
        Row& r = b->rows[i];
        r.id = std::string_view(b->ids.data() + b->id_at[i].first, b->id_at[i].second);
        add(r);
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (read_failure) std::rethrow_exception(read_failure);
  return result;
}

// How a read is cut. block_bytes 0: files of plain CSV of at least `from_bytes` are
// read in blocks on up to `threads` threads, text in memory serially; tests give
// block_bytes to cut small texts too.
struct Tuning {
  std::size_t block_bytes = 0;
  int threads = 0;
};
inline constexpr std::size_t from_bytes = std::size_t{32} << 20;
inline constexpr std::size_t default_block = std::size_t{1} << 20;
inline constexpr int default_threads = 8;  // beyond this the serial assembly is the limit

}  // namespace parallel_csv
}  // namespace
}  // namespace hhinc::moments
