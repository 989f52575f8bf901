/* Linkage of the host-service interfaces: C names, exported from the library that
   implements them (quarb's default services or the host's own). */
#ifndef QB_SERVICE_API_H
#define QB_SERVICE_API_H

#if defined(_WIN32) && defined(QB_SERVICES_BUILD)
#define QB_SERVICE_API __declspec(dllexport)
#elif defined(__GNUC__) && defined(QB_SERVICES_BUILD)
#define QB_SERVICE_API __attribute__((visibility("default")))
#else
#define QB_SERVICE_API
#endif

#ifdef __cplusplus
#define QB_SERVICE_BEGIN extern "C" {
#define QB_SERVICE_END }
#else
#define QB_SERVICE_BEGIN
#define QB_SERVICE_END
#endif

#endif
