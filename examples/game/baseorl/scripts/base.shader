// Shaders of the example room
textures/base/wall
{
	qer_editorimage textures/base/wall.tga
	{
		map textures/base/wall.tga
	}
}

textures/base/light
{
	surfaceparm nomarks
	brask_surfacelight 2000
	{
		map textures/base/wall.tga
	}
}

textures/base/door
{
	qer_editorimage textures/base/door.tga
	{
		map textures/base/door.tga
	}
}
