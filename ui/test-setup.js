// Page modules expect React and ReactDOM as globals (the page loads them
// from /vendor before app.js).
import React from 'react';
import ReactDOM from 'react-dom';
import * as ReactDOMClient from 'react-dom/client';

globalThis.React = React;
globalThis.ReactDOM = Object.assign({}, ReactDOM, ReactDOMClient);
globalThis.__QLM_BUILD__ = 'v3.26.154+test000';
globalThis.IS_REACT_ACT_ENVIRONMENT = true;
