// Filling the level file from the compiler's records: for now the entity keys
// that tie brush entities to models and switched lights to light styles.
#pragma once

constexpr int MAX_SWITCHED_LIGHTS = 32;

// Gives every entity after the world that has a brush or a patch its "model"
// key, "*1", "*2", ... in table order.
void SetModelNumbers();
// Gives every targeted light a "style" key: lights of one target name share
// a style, numbered from 32 in the order the names are met.
void SetLightStyles();
