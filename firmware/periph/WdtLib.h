#pragma once
// Register-level driver of the watchdog timer (timer 3). There is one block,
// so no function takes one; none waits, checks an argument or keeps state.
// Arguments are register values already in place (T3CON_PRE_DIV256,
// T3CON_IRQ_EN, ...).

#include "WdtRegs.h"

extern "C" {

// Sets prescaler, time-out action and power-down bit in periodic mode,
// leaving the watchdog running or stopped as it was.
int WdtCfg(int iPre, int iInt, int iPd);
// 0 stops the watchdog, anything else starts it; no other T3CON bit moves.
int WdtGo(int iEnable);
int WdtLd(int iTld);
int WdtVal();
int WdtSta();
// 1 if the clear was written, 0 if an earlier clear is still syncing and the
// caller has to try again.
int WdtClrInt();

}
