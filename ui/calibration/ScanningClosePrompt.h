#pragma once
// The answer of a field-image window asked to close while its image is still scanning.

class QCloseEvent;

// While scanning, says "提示" / "正在扫描中，请稍后再关闭!" in a warning box without parent and on
// top of every window (the window may sit behind another one while the scan draws elsewhere)
// and ignores event; otherwise accepts event.
void CloseUnlessScanning(QCloseEvent* event, bool scanning);
