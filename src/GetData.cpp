#include "GetData.hpp"

#include <span>
#include <string>

#include "platform/Channels.hpp"
#include "platform/ListRead.hpp"

namespace hhinc {

namespace {

template <class T>
void load(const std::filesystem::path& inputdir, const char* name, FArray<T, param::nmoments>& target) {
  InputChannel in(param::input_channel, (inputdir / name).string());
  read_list(in, std::span<T>(target.data(), param::nmoments));
  in.close();
}

}  // namespace

std::unique_ptr<const Moments> getdata(const std::filesystem::path& inputdir) {
  auto data = std::make_unique<MomentData>();
  load(inputdir, "age.txt", data->age);
  load(inputdir, "year.txt", data->year);
  rebase_years(*data);
  load(inputdir, "cov.txt", data->cov);
  load(inputdir, "lag.txt", data->lag);
  load(inputdir, "nobs.txt", data->nobs);
  return std::make_unique<const Moments>(std::move(data));
}

}  // namespace hhinc
