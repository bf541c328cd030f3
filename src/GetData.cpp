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
  if (std::string w = extra_values_warning(in.path(), r); !w.empty()) warnings.push_back(std::move(w));
}

}  // namespace

std::unique_ptr<const Moments> getdata(const std::filesystem::path& inputdir, std::vector<std::string>* warnings) {
  std::vector<std::string> local;
  std::vector<std::string>& w = warnings ? *warnings : local;
  auto data = std::make_unique<MomentData>();
  load(inputdir, "age.txt", data->age, w);
  load(inputdir, "year.txt", data->year, w);
  rebase_years(*data);
  load(inputdir, "cov.txt", data->cov, w);
  load(inputdir, "lag.txt", data->lag, w);
  load(inputdir, "nobs.txt", data->nobs, w);
  return std::make_unique<const Moments>(std::move(data));
}

}  // namespace hhinc
