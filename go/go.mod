module github.com/photometa/photometa/go

go 1.19
