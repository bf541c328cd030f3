/*
 * Reads each moment file into its array of a new MomentData, turns the years into indexes and only
 * then hands the data over to an immutable Moments.
 */
#include "GetData.hpp"

#include <span>
#include <string>
#include <vector>

#include "platform/Channels.hpp"
#include "platform/ListRead.hpp"

namespace hhinc {

namespace {

template <class T>
void load(const std::filesystem::path& inputdir, const char* name, FArray<T, param::nmoments>& target,
          std::vector<std::string>& warnings) {
  InputChannel in(param::input_channel, (inputdir / name).string());
  const ListReadResult r = read_list(in, std::span<T>(target.data(), param::nmoments));
  in.close();
  // Surplus values do not stop the load; they give a warning for the file.
  if (std::string w = extra_values_warning(in.path(), r); !w.empty()) warnings.push_back(std::move(w));
}

}  // namespace

std::unique_ptr<const Moments> getdata(const std::filesystem::path& inputdir, std::vector<std::string>* warnings) {
  std::vector<std::string> local;
  std::vector<std::string>& w = warnings ? *warnings : local;
  auto data = std::make_unique<MomentData>();
  for (const InputFile& f : input_files) {
    // A table row points at either a whole-number or a real array; whole is null for a real one.
    if (f.whole)
      load(inputdir, f.name, (*data).*f.whole, w);
    else
      load(inputdir, f.name, (*data).*f.real, w);
  }
  rebase_years(*data);
  return std::make_unique<const Moments>(std::move(data));
}

}  // namespace hhinc
