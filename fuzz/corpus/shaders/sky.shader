textures/sky/space
{
	brask_sun 1 0.9 0.8 120 45 60
	surfaceparm sky
	surfaceparm nolightmap
	cull none
	deformVertexes autosprite2
	brask_backsplash 10 16
	light 1
}
