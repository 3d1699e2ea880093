// Colormaps and the heatmap live here.
