// What the request thread spends in the frame layer per request: the header
// lines of an APNs-like push (a bearer token among them) encoded into a
// HEADERS frame, and its body sent as DATA through the flow-controlled queue,
// on one writing handler as a connection does. Each iteration writes 1000
// requests on a fresh handler; the time per request is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "http2/core/kfxHTTP2_Frame_Handler.h"
#include "rtl/Streams.h"

namespace {

constexpr int kRequests = 1000;

std::string Token(int i) {
  char buf[65];
  for (int k = 0; k < 64; ++k) buf[k] = "0123456789abcdef"[(i * 7919 + k * 31) % 16];
  buf[64] = 0;
  return buf;
}

void BM_Write_Requests(benchmark::State& state) {
  std::string bearer = "authorization: bearer eyJhbGciOiJFUzI1NiIsImtpZCI6IlRFU1QxMjM0NTYifQ.";
  while (bearer.size() < 220) bearer.push_back(static_cast<char>('a' + bearer.size() % 26));
  const std::string body = R"({"aps":{"alert":"Hello from the benchmark","badge":1,"sound":"default"}})";
  TMemoryStream source;
  source.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
  std::vector<std::string> paths;
  for (int i = 0; i < kRequests; ++i) paths.push_back(":path: /3/device/" + Token(i));
  int64_t octets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = std::make_unique<TkfxHTTP2_Frame>();
    writer->SetFrameRole(Th2FrameRole::h2frClientWrite);
    writer->OnWriteBytes = [&octets](TObject*, const TIdBytes& aBytes) {
      octets += static_cast<int64_t>(aBytes.size());
      benchmark::DoNotOptimize(aBytes.data());
    };
    // The peer's windows are wide open, as after its SETTINGS and updates.
    writer->WriteDataFrames().ConnectionWindowSize = int64_t{1} << 40;
    TStringList lines;
    state.ResumeTiming();
    for (int i = 0; i < kRequests; ++i) {
      // The lines the connection hands over for each request.
      lines.Clear();
      lines.Add(":method: POST");
      lines.Add(":scheme: https");
      lines.Add(paths[static_cast<size_t>(i)]);
      lines.Add(":authority: api.push.example.com");
      lines.Add("apns-topic: com.example.App");
      lines.Add(bearer);
      lines.Add("content-length: " + std::to_string(body.size()));
      TkfxHTTP2_Frame_Headers& headers = writer->Frame_Headers();
      headers.EndHeaders = true;
      headers.EndStream = false;
      headers.Headers().Assign(&lines);
      headers.StreamIdentifier = writer->StreamIdentifierCounter().GetNewIdentifier();
      headers.WriteBytes();
      TkfxHTTP2_Frame_Data& data = writer->Frame_Data();
      data.Clear();
      data.StreamIdentifier = headers.StreamIdentifier;
      data.SetStream(&source);
      data.WriteBytes();
    }
    state.PauseTiming();
    writer.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRequests);
  state.counters["octets"] = static_cast<double>(octets) / static_cast<double>(state.iterations() * kRequests);
}

BENCHMARK(BM_Write_Requests)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter(TRatioReporter::TClock::CPU);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double time = reporter.Times["BM_Write_Requests"];
  if (time > 0) std::printf("\nCPU per request (HEADERS and DATA): %.2f us\n", time / kRequests);
  benchmark::Shutdown();
  return 0;
}
