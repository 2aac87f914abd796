/*
 * Holds the start-up sequence and the object factory. AttachLibrary decodes CPUID, drops features
 * whose probe faults, stores the flag word, builds the shared tables, then has each subsystem fill
 * its kernel grids from the same flags. Objects created later copy kernel pointers from those
 * grids. CreateObject maps a class id to a concrete class, constructs it without exceptions,
 * refuses objects whose buffers could not be obtained, and returns an interface pointer.
 */
#include "frame/library.h"

#include <new>

#include "agc/agc_object.h"
#include "convert/conversion_kernels.h"
#include "decoders/ctcss_decoder.h"
#include "decoders/dcs_decoder.h"
#include "decoders/level_estimator.h"
#include "decoders/signal_detector.h"
#include "decoders/throughput_meter.h"
#include "demod/demod_classes.h"
#include "fft/fft_kernels.h"
#include "fft/fft_object.h"
#include "fir/fir_kernels.h"
#include "fir/fir_object.h"
#include "frame/last_error.h"
#include "frame/shared_tables.h"
#include "osc/osc_tables.h"
#include "osc/oscillator_object.h"

namespace olkdsp {

// Each Select call fills its own subsystem's grids from the same flag word.
void SelectAllKernels(uint32_t cpu_flags) {
  SelectConversionKernels(cpu_flags);
  SelectFftKernels(cpu_flags);
  SelectFirKernels(cpu_flags);
  SelectMixerKernels(cpu_flags);
  SelectAgcKernels(cpu_flags);
  SelectDemodBaseKernels(cpu_flags);
  SelectDemodKernels(cpu_flags);
}

uint32_t AttachLibrary(ProbeFn probe) {
  const uint32_t flags = ApplyProbes(DecodeCpuFeatures(ReadCpuId()), probe);
  // The word is stored before the tables and grids are built, so any step that reads CpuFeatures
  // sees the final value.
  SetCpuFeatures(flags);
  BuildSharedTables();
  SelectAllKernels(flags);
  return flags;
}

namespace {
DrmBridgeFactoryFn g_drm_bridge_factory = nullptr;

template <class T, class Interface>
uint32_t Make(void** out) {
  // A failed allocation or an unusable object both give 14; Release drops the only reference and
  // deletes the object.
  T* object = new (std::nothrow) T();
  if (!object) return kErrorOutOfMemory;
  if (!object->Usable()) {  // its first buffers could not be obtained
    object->Release();
    return kErrorOutOfMemory;
  }
  *out = static_cast<Interface*>(object);
  return kErrorSuccess;
}
// Same checks as Make, for objects the caller has already constructed; a null from a failed new is
// handled here.
template <class T>
uint32_t MakeDemod(void** out, T* object) {
  if (!object) return kErrorOutOfMemory;
  if (!object->Usable()) {
    object->Release();
    return kErrorOutOfMemory;
  }
  *out = static_cast<IOlkDspDemodulator*>(object);
  return kErrorSuccess;
}
}  // namespace

// Without a registered factory, the bridge id returns 87.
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
    case OLKDSP_CLASS_DEMOD_AM: return MakeDemod(out, new (std::nothrow) TOlkDspDemodAm);
    case OLKDSP_CLASS_DEMOD_CARRIER_TRACK:
    case OLKDSP_CLASS_DEMOD_CARRIER_TRACK2:
      // Both ids share one class, which receives the id.
      return MakeDemod(out, new (std::nothrow) TOlkDspDemodCarrierTrack(class_id));
    case OLKDSP_CLASS_DEMOD_CW: return MakeDemod(out, new (std::nothrow) TOlkDspDemodCw);
    case OLKDSP_CLASS_DEMOD_SIDEBAND_DIFF:
    case OLKDSP_CLASS_DEMOD_SIDEBAND_SUM:
      // The sum id passes true and the difference id passes false.
      return MakeDemod(out, new (std::nothrow) TOlkDspDemodSideband(
                                class_id == OLKDSP_CLASS_DEMOD_SIDEBAND_SUM));
    case OLKDSP_CLASS_DEMOD_TWO_CHANNEL:
      return MakeDemod(out, new (std::nothrow) TOlkDspDemodTwoChannel);
    case OLKDSP_CLASS_DEMOD_DIRECT: return MakeDemod(out, new (std::nothrow) TOlkDspDemodDirect);
    case OLKDSP_CLASS_DEMOD_SUBCARRIER:
      return MakeDemod(out, new (std::nothrow) TOlkDspDemodSubcarrier);
    case OLKDSP_CLASS_AGC: return Make<TOlkDspAgc, IOlkDspAgc>(out);
    case OLKDSP_CLASS_OSCILLATOR: return Make<TOlkDspOscillator, IOlkDspOscillator>(out);
    default:
      // Unknown ids (and the bridge outside the DLL) are refused.
      return kErrorInvalidParameter;
  }
}

}  // namespace olkdsp
