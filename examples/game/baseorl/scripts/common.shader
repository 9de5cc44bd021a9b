// Tool shaders: brushes that shape the level but are never drawn

textures/common/trigger
{
	qer_trans 0.5
	qer_nocarve
	surfaceparm nodraw
}
