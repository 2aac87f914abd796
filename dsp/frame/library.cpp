#include "frame/library.h"

#include <new>

#include "convert/conversion_kernels.h"
#include "decoders/ctcss_decoder.h"
#include "decoders/dcs_decoder.h"
#include "decoders/level_estimator.h"
#include "decoders/signal_detector.h"
#include "decoders/throughput_meter.h"
#include "fft/fft_kernels.h"
#include "fft/fft_object.h"
#include "fir/fir_kernels.h"
#include "fir/fir_object.h"
#include "frame/last_error.h"
#include "frame/shared_tables.h"

namespace olkdsp {

void SelectAllKernels(uint32_t cpu_flags) {
  SelectConversionKernels(cpu_flags);
  SelectFftKernels(cpu_flags);
  SelectFirKernels(cpu_flags);
}

uint32_t AttachLibrary(ProbeFn probe) {
  const uint32_t flags = ApplyProbes(DecodeCpuFeatures(ReadCpuId()), probe);
  SetCpuFeatures(flags);
  BuildSharedTables();
  SelectAllKernels(flags);
  return flags;
}

namespace {
DrmBridgeFactoryFn g_drm_bridge_factory = nullptr;

template <class T, class Interface>
uint32_t Make(void** out) {
  T* object = new (std::nothrow) T();
  if (!object) return kErrorOutOfMemory;
  if (!object->Usable()) {  // its first buffers could not be obtained
    object->Release();
    return kErrorOutOfMemory;
  }
  *out = static_cast<Interface*>(object);
  return kErrorSuccess;
}
}  // namespace

void SetDrmBridgeFactory(DrmBridgeFactoryFn factory) { g_drm_bridge_factory = factory; }

uint32_t CreateObject(uint32_t class_id, void** out) {
  if (!out) return kErrorInvalidParameter;
  *out = nullptr;
  switch (class_id) {
    case OLKDSP_CLASS_FFT_FLOAT: return Make<TOlkDspFftFloat, IOlkDspFft>(out);
    case OLKDSP_CLASS_FFT_DOUBLE: return Make<TOlkDspFftDouble, IOlkDspFft>(out);
    case OLKDSP_CLASS_FIR_FLOAT: return Make<TOlkDspFirFloat, IOlkDspFir>(out);
    case OLKDSP_CLASS_FIR_COMPLEX: return Make<TOlkDspFirComplex, IOlkDspFir>(out);
    case OLKDSP_CLASS_FIR_SHORT: return Make<TOlkDspFirShort, IOlkDspFirShort>(out);
    case OLKDSP_CLASS_FIR_COMPLEX_SHORT: return Make<TOlkDspFirComplexShort, IOlkDspFirShort>(out);
    // decoders, detector, estimator and meter
    case OLKDSP_CLASS_CTCSS_DECODER: return Make<TOlkDspCtcssDecoder, IOlkDspCtcssDecoder>(out);
    case OLKDSP_CLASS_DCS_DECODER: return Make<TOlkDspDcsDecoder, IOlkDspDcsDecoder>(out);
    case OLKDSP_CLASS_SIGNAL_DETECTOR:
      return Make<TOlkDspSignalDetector, IOlkDspSignalDetector>(out);
    case OLKDSP_CLASS_LEVEL_ESTIMATOR:
      return Make<TOlkDspLevelEstimator, IOlkDspLevelEstimator>(out);
    case OLKDSP_CLASS_THROUGHPUT_METER:
      return Make<TOlkDspThroughputMeter, IOlkDspThroughputMeter>(out);
    case OLKDSP_CLASS_DRM_BRIDGE:
      return g_drm_bridge_factory ? g_drm_bridge_factory(out) : kErrorInvalidParameter;
    default:
      // Demodulators, AGC, oscillator and the digital-radio bridge
      // are not part of this build: their ids are refused like unknown ones.
      return kErrorInvalidParameter;
  }
}

}  // namespace olkdsp
