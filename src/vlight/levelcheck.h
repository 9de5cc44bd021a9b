// The cross references of a level the volume lighter follows, checked once
// after loading so the walks never leave a table.
#pragma once

// Ends with an error naming the first bad reference.
void CheckLevelForVolumeLight();
