textures/base/wall
{
	vyn_editorimage textures/base/wall_ed
	surfaceparm water
	surfaceparm trans
	brask_lightrgb 1 0.5 0.25
	{
		map $lightmap
	}
}
