textures/a { surfaceparm lava brask_surfacelight 300 // comment
 tesssize 64 }
/* block */ textures/b
{
surfaceparm vynfoo
surfaceparm unknown
brask_novertexshadows
}
