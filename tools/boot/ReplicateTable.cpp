/*
 * Parses a replicates file in one pass: the header gives the parameter names, and with them the
 * width each later line must have, and each later line becomes one Row. The first line that does
 * not fit ends the read with a BootError, so a returned table holds whole rows only.
 */
#include "boot/ReplicateTable.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "boot/Bootstrap.hpp"

namespace hhinc::boot {

int ReplicateTable::unconverged() const {
  int n = 0;
  for (const Row& r : rows) n += !r.converged;
  return n;
}

ReplicateTable read_replicate_table(const std::filesystem::path& file, const std::string& solver) {
  const std::string text = read_text(file);
  std::istringstream in(text);
  std::string line;
  const auto bad = [&](const std::string& why) { throw BootError(cli::exit_status::parts_missing, file.string() + ": " + why); };
  const std::string lead = "replicate,seed,info,evaluations,";
  if (!std::getline(in, line) || line.rfind(lead, 0) != 0) bad("not a replicates file (no header)");
  ReplicateTable t;
  std::stringstream names(line.substr(lead.size()));
  for (std::string n; std::getline(names, n, ',');) t.names.push_back(n);
  if (t.names.empty()) bad("its header names no parameter");
  int lineno = 1;
  while (std::getline(in, line)) {
    ++lineno;
    std::vector<double> fields;
    const char* p = line.c_str();
    for (;;) {
      char* end = nullptr;
      // strtod leaves end at p when a field is empty, so "1,,2" and a line ending in a comma are
      // refused; "inf" and "nan" do parse, and the finiteness test turns them away.
      fields.push_back(std::strtod(p, &end));
      if (end == p || !std::isfinite(fields.back()) || (*end != ',' && *end != '\0'))
        bad("line " + std::to_string(lineno) + " is not a replicate row");
      if (*end == '\0') break;
      p = end + 1;
    }
    // Four leading columns come before the parameters: a header naming 3 parameters asks for 7
    // fields.
    if (fields.size() != 4 + t.names.size())
      bad("line " + std::to_string(lineno) + " has " + std::to_string(fields.size()) + " fields, not " +
          std::to_string(4 + t.names.size()));
    ReplicateTable::Row r;
    r.replicate = static_cast<int>(fields[0]);
    r.info = static_cast<int>(fields[2]);
    r.converged = solver == "robust" ? r.info == 0 : (r.info >= 1 && r.info <= 3);
    r.x.assign(fields.begin() + 4, fields.end());
    t.rows.push_back(std::move(r));
  }
  return t;
}

}  // namespace hhinc::boot
