/* A bus back end for testing the generic layer: fills BACKEND_OPS like the real back ends,
 * keeps a fake register block mapped between start and stop, and reports health readings
 * from a script. */
#ifndef VORLIK_TEST_BACKEND_H
#define VORLIK_TEST_BACKEND_H

#include "vorlik_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TbReading { TbInLimit = 0, TbOverLimit = 1, TbReadFails = 2 } TbReading;

/* Operations the test can leave out of the table (bit per operation). */
enum {
    TbOmitStart = 1 << 0, TbOmitStop = 1 << 1, TbOmitPowerUp = 1 << 2, TbOmitPowerDown = 1 << 3,
    TbOmitInit = 1 << 4, TbOmitAfterAttach = 1 << 5, TbOmitFree = 1 << 6, TbOmitCreate = 1 << 7,
    TbOmitCleanup = 1 << 8, TbOmitClose = 1 << 9, TbOmitControl = 1 << 10, TbNoContext = 1 << 11,
    TbOmitAll = (1 << 12) - 1
};

/* The back end's own hardware code: reads register 0 of the mapped block. */
#define TB_IOCTL_READ_REGISTER IOCTL_VORLIK_PCI_READ_REGS

#define TB_FIRMWARE0 0x1234
#define TB_FIRMWARE1 0x5678
#define TB_FIRMWARE2 0x9ABC

void TbReset(void);
void TbOmit(unsigned mask);
void TbFailStart(NTSTATUS status);
void TbFailPowerUp(NTSTATUS status);
void TbFailInit(NTSTATUS status);
/* Readings returned in turn; after the script, the last one repeats (in limit if none). */
void TbScriptReadings(const TbReading *readings, unsigned count);
unsigned TbReadingsTaken(void);
unsigned TbLevelCalls(void);
int TbLastLevel(void);
/* Requests or health readings that found no register block mapped (must stay 0). */
unsigned TbUnmappedAccesses(void);
unsigned TbCleanups(void);
unsigned TbCloses(void);

#ifdef __cplusplus
}
#endif

#endif
